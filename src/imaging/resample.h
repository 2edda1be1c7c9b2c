// Scaling down with the Catmull-Rom kernel.
#pragma once

#include "imaging/pixels.h"

namespace orvo::imaging {

// The 8-bit image scaled to width x height (neither above the image's own), sample for sample
// as libvips' resize scales it with its cubic kernel, so that copies keep the look they had.
Pixels scaledDown(Pixels img, int width, int height);

}  // namespace orvo::imaging
