// One entry of a log or of the lifecycle as `tovra logs` prints it: "TIME LABEL TEXT" and a
// line end, the text of a JSON message through the format. Made on the thread that reads the
// entry's stream, so that streams are read and their lines made side by side.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cli/internal/client/k8s.h"
#include "lib/base/error.h"
#include "lib/gotemplate/template.h"
#include "lib/jsonfields/jsonfields.h"

namespace tovra::cmd {

// The format of the command's JSON messages, when none is given.
inline constexpr std::string_view kDefaultLogFormat =
    "{{ .severity | bold }}{{if .logger}} {{ .logger | abbr 30 | blue }}{{end}} {{ .message "
    "}}{{if .exception}}\n{{ .exception }}{{end}}";

// What every line of one run shares; read by several threads at once.
struct logLineFormat {
  const gotemplate::Template* tmpl = nullptr;  // parsed from `format`
  std::string_view format;
  bool raw = false;  // messages are never read as JSON
  bool colour = false;
};

// Makes lines; one per thread, as it keeps what it made last for the next line.
class logLineMaker {
 public:
  explicit logLineMaker(const logLineFormat& format);

  // Appends the line of `entry`, shown with `label` (coloured already). When the format fails
  // on the message, the line shows the message as it is and the failure is returned.
  std::optional<base::Error> append(std::string& out, const client::K8sLogEntry& entry,
                                    std::string_view label);

  // Appends the text of a message alone.
  std::optional<base::Error> appendText(std::string& out, std::string_view message);

 private:
  void appendTime(std::string& out, std::chrono::system_clock::time_point t);
  bool appendDefaultFormat(std::string& out, std::string_view message);
  void appendStyled(std::string& out, int code, std::string_view text) const;

  const logLineFormat& format_;
  bool defaultFormat_;
  // severity, logger, message, exception
  std::array<jsonfields::Field, 4> fields_;
  std::string escaped_;
  std::string rendered_;
  // The last logger abbreviated, and its abbreviation: a service logs through few loggers.
  std::string logger_;
  std::string abbreviated_;
  // The text of the whole second of the last time shown: the lines of one second are many.
  std::chrono::seconds second_{-1};
  std::string secondText_;
};

}  // namespace tovra::cmd
