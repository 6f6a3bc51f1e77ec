#include "cli/cmd/tovra/logs/log_line.h"

#include <time.h>

#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/internal/printer/format.h"
#include "cli/internal/printer/funcs.h"
#include "lib/base/depth.h"
#include "lib/strconv/strconv.h"

namespace tovra::cmd {
namespace {

// The codes of the time's colour and of the default format's styles.
constexpr int kTimeColour = 36;
constexpr int kSeverityStyle = 1;
constexpr int kLoggerColour = 34;

// A service's messages could drive the terminal: their control characters are escaped, in
// the decoded values of a JSON message too, before the format adds colours of its own.
void escapeLogTexts(nlohmann::json& v) {
  if (v.is_string()) {
    v = printer::escapeControlsInLines(v.get_ref<const std::string&>());
  } else if (v.is_array()) {
    for (nlohmann::json& item : v) escapeLogTexts(item);
  } else if (v.is_object()) {
    nlohmann::json escaped = nlohmann::json::object();
    for (auto& [key, item] : v.items()) {
      escapeLogTexts(item);
      escaped[printer::escapeControlsInLines(key)] = std::move(item);
    }
    v = std::move(escaped);
  }
}

void appendEscapedLines(std::string& out, std::string_view text) {
  strconv::AppendEscapedControls(out, text, true);
}

}  // namespace

logLineMaker::logLineMaker(const logLineFormat& format)
    : format_(format),
      defaultFormat_(format.format == kDefaultLogFormat),
      fields_{jsonfields::Field{"severity"}, jsonfields::Field{"logger"},
              jsonfields::Field{"message"}, jsonfields::Field{"exception"}} {}

std::optional<base::Error> logLineMaker::append(std::string& out, const client::K8sLogEntry& entry,
                                                std::string_view label) {
  if (format_.colour) fmt::format_to(std::back_inserter(out), "\x1b[{}m", kTimeColour);
  appendTime(out, entry.Timestamp);
  if (format_.colour) out += "\x1b[0m";
  out += ' ';
  out += label;
  out += ' ';
  auto failed = appendText(out, entry.Message);
  out += '\n';
  return failed;
}

// "2021-05-27 03:44:57.755" in the local zone.
void logLineMaker::appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t);
  auto secs = floor<seconds>(ms);
  if (secs.time_since_epoch() != second_ || secondText_.empty()) {
    time_t tt = system_clock::to_time_t(secs);
    struct tm local {};
    localtime_r(&tt, &local);
    secondText_ =
        fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    second_ = secs.time_since_epoch();
  }
  out += secondText_;
  auto milli = static_cast<int>((ms - secs).count());
  char frac[4] = {'.', static_cast<char>('0' + milli / 100),
                  static_cast<char>('0' + milli / 10 % 10), static_cast<char>('0' + milli % 10)};
  out.append(frac, sizeof frac);
}

std::optional<base::Error> logLineMaker::appendText(std::string& out, std::string_view message) {
  if (format_.raw || message.size() < 2 || message[0] != '{' || message[1] != '"') {
    appendEscapedLines(out, message);
    return std::nullopt;
  }
  if (defaultFormat_ && appendDefaultFormat(out, message)) return std::nullopt;
  // A message that nests too deep for the walks below shows as text, as one that is no JSON.
  if (!base::CheckJSONDepth(message)) {
    appendEscapedLines(out, message);
    return std::nullopt;
  }
  auto data = nlohmann::json::parse(message, nullptr, false);
  if (!data.is_object()) {
    appendEscapedLines(out, message);
    return std::nullopt;
  }
  escapeLogTexts(data);
  rendered_.clear();
  if (auto done = format_.tmpl->Execute(rendered_, data); !done) {
    appendEscapedLines(out, message);
    return done.error();
  }
  out += rendered_;
  return std::nullopt;
}

// The default format written out, for the messages whose fields it shows are strings (any
// other kind goes through the template, which says what it makes of it). The same texts as
// the template's: escaped as every decoded text is, then styled as its functions style them.
bool logLineMaker::appendDefaultFormat(std::string& out, std::string_view message) {
  if (!jsonfields::ReadStringFields(message, fields_)) return false;
  const auto& [severity, logger, text, exception] = fields_;
  // Without them the template fails, or prints "<no value>": its own texts.
  if (!severity.present || !text.present) return false;
  // {{ .severity | bold }}
  escaped_.clear();
  appendEscapedLines(escaped_, severity.value);
  appendStyled(out, kSeverityStyle, escaped_);
  // {{if .logger}} {{ .logger | abbr 30 | blue }}{{end}}
  if (!logger.value.empty()) {
    escaped_.clear();
    appendEscapedLines(escaped_, logger.value);
    if (escaped_ != logger_ || abbreviated_.empty()) {
      logger_ = escaped_;
      abbreviated_ = printer::abbreviateLogger(30, escaped_);
    }
    out += ' ';
    appendStyled(out, kLoggerColour, abbreviated_);
  }
  // {{ .message }}
  out += ' ';
  appendEscapedLines(out, text.value);
  // {{if .exception}}\n{{ .exception }}{{end}}
  if (!exception.value.empty()) {
    out += '\n';
    appendEscapedLines(out, exception.value);
  }
  return true;
}

// What the style functions make of a text. Without colour they strip escape sequences, and an
// escaped text has none: its escape characters are written out as "\x1b".
void logLineMaker::appendStyled(std::string& out, int code, std::string_view text) const {
  if (text.empty()) return;
  if (!format_.colour) {
    out += text;
    return;
  }
  fmt::format_to(std::back_inserter(out), "\x1b[{}m", code);
  out += text;
  out += "\x1b[0m";
}

}  // namespace tovra::cmd
