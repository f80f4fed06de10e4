#pragma once

#include "jobhost.h"

#include <QStringView>

/// The inputs as a first start shows them and the Defaults command restores them, in the order
/// that command sets them: the fields first, then the check boxes, options and slider. The
/// window, mosark-batch's options left out and the tests' host all start from here.

struct InitialText
{
    Control field;
    QStringView text;
};

struct InitialValue
{
    Control control;
    int value;
};

inline constexpr InitialText InitialTexts[] = {
    {Control::Text1, u"./main.bmp"}, {Control::Text2, u"./source_pictures/"},
    {Control::Text3, u"50"},         {Control::Text4, u"50"},
    {Control::Text6, u"0"},          {Control::Text7, u"./"},
    {Control::Text8, u"15"},         {Control::Text5, u"2"},
    {Control::Text9, u"5"},
};

inline constexpr InitialValue InitialValues[] = {
    {Control::Check1, 1},  {Control::Check2, 0},  {Control::Check3, 1},  {Control::Check4, 0},
    {Control::Option1, 0}, {Control::Option2, 1}, {Control::Option3, 0}, {Control::HScroll1, 6},
};
