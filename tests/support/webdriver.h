// A headless Chromium for tests of web pages, driven through chromedriver
// over the W3C WebDriver protocol on loopback. Failures of the driver throw
// std::runtime_error, which fails the test that met them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace testsupport {

class Browser {
 public:
  // Starts chromedriver and one browser session with a profile of its own.
  Browser();
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  void go(const std::string& url);
  // The first element matching `css`, once there is one; throws after `deadline`.
  std::string waitFor(const std::string& css,
                      std::chrono::seconds deadline = std::chrono::seconds(30));
  void click(const std::string& element);
  std::string text(const std::string& element);
  // Runs `script` as a function body with `args` (a JSON array) and returns
  // its result; an async script ends when it calls its last argument.
  nlohmann::json script(const std::string& script, nlohmann::json args = nlohmann::json::array());
  nlohmann::json asyncScript(const std::string& script,
                             nlohmann::json args = nlohmann::json::array());
  // Evaluates `expression` until it is truthy and returns its value; throws
  // after `deadline`.
  nlohmann::json waitUntil(const std::string& expression,
                           std::chrono::seconds deadline = std::chrono::seconds(30));

 private:
  // Starts chromedriver and sets port_ once it listens; what it said.
  std::string startDriver();
  // Ends chromedriver and its browsers and removes the profile.
  void stop();
  nlohmann::json call(const std::string& verb, const std::string& path,
                      const nlohmann::json& body = nullptr);

  pid_t driver_ = -1;
  int port_ = 0;
  std::string session_;
  std::string profile_;
};

}  // namespace testsupport
