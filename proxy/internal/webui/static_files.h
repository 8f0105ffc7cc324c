// The dashboard's pages, scripts and style sheet, built into the program
// from the static/ folder beside this file.
#ifndef QV_INTERNAL_WEBUI_STATIC_FILES_H_
#define QV_INTERNAL_WEBUI_STATIC_FILES_H_

#include <string_view>
#include <vector>

namespace qv::webui {

struct StaticFile {
  std::string_view name;  // the file name inside static/
  std::string_view data;
};

// Every embedded file, sorted by name.
const std::vector<StaticFile>& StaticFiles();

}  // namespace qv::webui

#endif  // QV_INTERNAL_WEBUI_STATIC_FILES_H_
