#include "download.hpp"

namespace kalo::updater {

OperationResult core_download_firmware(const std::string&, AppState&) { return kalo::fail("not built yet"); }

}  // namespace kalo::updater
