#pragma once

// The diagnostics export from the main windows: the save dialog for the
// archive, the rule for the name the user chose, and the texts of the
// export's results. GuiApplication::ExportDiagnosticLogs and
// PollDiagnosticsExport (diagnostics_export.cc) use them.

#include <filesystem>
#include <string>
#include <string_view>

#include "diagnostics/diagnostics_collector.h"

namespace brennvale {

// Where the archive for the chosen path goes: the path itself when its
// extension is ".zip" in any letter case (an existing file is replaced);
// otherwise the path with ".zip" appended, which must not exist yet. Throws
// std::runtime_error("Destination exists") when it does or when that
// cannot be told.
std::filesystem::path DiagnosticsArchivePath(const std::string& chosen);

// The source text shown for an export's result; every failure without a
// text of its own gets the generic one.
std::string_view DiagnosticsResultSource(feedback::ExportResult result);
inline constexpr std::string_view kDiagnosticsDialogTitle = "导出诊断日志";
inline constexpr std::string_view kDiagnosticsSaveFailed = "无法保存诊断包，请选择其他位置重试。";

}  // namespace brennvale
