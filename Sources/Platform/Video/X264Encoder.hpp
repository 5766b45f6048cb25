#pragma once

// libx264 straight through its own interface, for the two H.264 backends that run on the processor: unlike
// its libavcodec wrapper, it can be told which macroblocks did not change (they are skipped without being
// looked at), given a quantiser for one picture (QuantiserControl), and one for each macroblock (a still
// picture is sharpened band by band). Private to this folder.

#include "Platform/Video/VideoEncoder.hpp"

#include <memory>
#include <string>

namespace quorvane::platform {

std::unique_ptr<VideoEncoder> makeX264Encoder(const VideoEncoderSettings& settings, std::string& error);

} // namespace quorvane::platform
