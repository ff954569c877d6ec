// The pen a participant draws with over the picture: its colour and its
// tool (the drawing model lives in drawing/).
#pragma once

#include "conference/drawing/drawing_tool.hpp"
#include "conference/drawing/stroke_color.hpp"
