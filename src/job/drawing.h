#pragma once

class JobHost;
class SourceList;
class Surface;
struct JobSettings;
struct Layout;
struct Placement;

/// The cell's cheat factor: the typed one, or (d / 255)^CheatExponent with AutoCheat.
double cellCheatFactor(const JobSettings &settings, double difference);

/// (1 - c) × tile + c × main in double precision, rounded half to even.
int blendedChannel(int tile, int main, double cheat);

/// Draws every cell, column by column: loads its picture again into loadSurface, stretches it
/// over tileSurface exactly as the examination did and blends it into outputSurface. A picture
/// that no longer loads ends the job with its own error.
void renderMosaic(JobHost &host, const JobSettings &settings, const Layout &layout,
                  const SourceList &sources, const Placement &placement, Surface &loadSurface,
                  Surface &tileSurface, Surface &outputSurface);
