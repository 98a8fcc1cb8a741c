// The program itself (its `run`) with answered rounds' records on their way to the history, for
// the tests of its end. Once the file named by VELLAMOR_PROBE_QUEUE appears, it hands the history's
// writer what five rounds hand it when their texts are answered: each record as not written, then,
// for the rounds whose keys went out (1, 2 and 4), the mark that they were written. Then it
// creates "<that file>.queued". Texts: "answered text <n>", spoken in the order of n.
// With VELLAMOR_PROBE_SETTINGS_PAGE set, the settings window opens at that section.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common.h"
#include "history.h"
#include "platform/files.h"
#include "polish_upload.h"
#include "settings.h"
#include "settings_window.h"
#include "startup.h"
#include "windows.h"

using namespace vellamor;

namespace {

void hand_over_records(const std::string& trigger) {
  using namespace std::chrono_literals;
  // Bounded: a case that never asks leaves a program that ends as usual.
  for (int i = 0; i < 2400 && ::access(trigger.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(50ms);
  const LoadedSettings settings = load_settings_checked();
  for (std::uint64_t n = 1; n <= 5; ++n) {
    const std::string id = new_request_id();
    queue_history_record(Record{id, unix_now(), "answered text " + std::to_string(n), false}, settings, n);
    if (n != 3 && n != 5) queue_history_written(id);
  }
  (void)files::write_private_file(trigger + ".queued", "");
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* page = std::getenv("VELLAMOR_PROBE_SETTINGS_PAGE"))
    set_window_init_scripts_for_tests(kSettingsLabel, {{"history.replaceState(null, '', '#" + std::string(page) + "');", true}});
  if (const char* trigger = std::getenv("VELLAMOR_PROBE_QUEUE"))
    std::thread(hand_over_records, std::string(trigger)).detach();
  end_process(run(argc, argv));
}
