#pragma once
// EMBEDDED_ASSETS: the built pages, generated at build time by kelvo_asset_gen
// from the web build's output. Constant data; nothing is decompressed until a
// page asks for a file (see assets.h).
#include "config/assets.h"

namespace kelvo::config {

extern const EmbeddedAssets EMBEDDED_ASSETS;

}  // namespace kelvo::config
