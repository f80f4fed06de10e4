#pragma once

class JobHost;
class Surface;
class TileCache;
struct JobSettings;
struct Layout;
struct Placement;

/// The cell's cheat factor: the typed one, or (d / 255)^CheatExponent with AutoCheat.
double cellCheatFactor(const JobSettings &settings, double difference);

/// (1 - c) × tile + c × main in double precision, rounded half to even.
int blendedChannel(int tile, int main, double cheat);

/// Draws every cell, column by column: takes its picture at tile size from tiles (kept from
/// the examination, or loaded again exactly as the examination loaded it) and blends it into
/// outputSurface. A picture that no longer loads ends the job with its own error.
void renderMosaic(JobHost &host, const JobSettings &settings, const Layout &layout,
                  const Placement &placement, TileCache &tiles, Surface &outputSurface);
