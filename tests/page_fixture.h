#pragma once
// What the suites of the program's own pages share: a probe that reports what a page must never
// do, reports taken by kind, statements run in a page, and pictures of a page once it has settled.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "shell_fixture.h"

namespace shelltest {

inline std::string build_dir() { return std::getenv("VELLAMOR_BUILD_DIR") ? std::getenv("VELLAMOR_BUILD_DIR") : "."; }

// Reports security-policy violations and script errors from the start of every document; `more`
// (statements inside the probe, `report(tag, detail)` in reach) adds the suite's own reports.
inline std::string page_probe(const std::string& more = "") {
  return R"JS((() => {
  const report = (tag, detail) => window.__VELLAMOR__.invoke('report', Object.assign({ tag }, detail));
  document.addEventListener('securitypolicyviolation', (e) =>
    report('violation', { directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample || '' }));
  window.addEventListener('error', (e) => report('script-error', { message: String(e.message) }));
  window.addEventListener('unhandledrejection', (e) => report('script-error', { message: String(e.reason) }));
)JS" + more + "\n})();";
}

// The reports of a kind that arrived so far, taken out of the box.
inline std::vector<Report> take_all(const std::string& tag) {
  std::vector<Report> out;
  while (auto r = mailbox().take_tag(tag, std::chrono::milliseconds(0))) out.push_back(std::move(*r));
  return out;
}

// Runs a statement in the window `label`'s page; `$` reaches its elements by id.
inline void act_in(const std::string& label, const std::string& statement) {
  auto w = app().window(label);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->eval("(() => { const $ = (id) => document.getElementById(id); " + statement + "; })()"));
}

// A picture of the X window `x_window` ("root" for the screen) once the page of `label` has drawn
// its present state: two animation frames after now, and the same picture twice in a row (the X
// server shows WebKit's frames a little later).
inline void settled_screenshot(const std::string& label, const std::string& x_window, const std::string& png) {
  act_in(label,
         "requestAnimationFrame(() => requestAnimationFrame(() => window.__VELLAMOR__.invoke('report', { tag: 'drawn' })))");
  ASSERT_TRUE(mailbox().take_tag("drawn", std::chrono::seconds(20)));
  std::string previous = png + ".previous.png";
  sh("import -window " + x_window + " '" + previous + "'");
  ASSERT_TRUE(eventually([&] {
    sh("import -window " + x_window + " '" + png + "'");
    bool same = sh("compare -metric AE '" + png + "' '" + previous + "' null: 2>&1") == "0";
    sh("mv '" + png + "' '" + previous + "'");
    return same;
  }));
  sh("mv '" + previous + "' '" + png + "'");
}

}  // namespace shelltest
