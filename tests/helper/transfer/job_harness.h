// What the transfer job tests share: a private folder that is also the
// process's temporary folder (diagnostics log, spool files), a recording
// shell, and readers for what a job leaves behind.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/cancel_token.h"
#include "common/json.h"
#include "helper/src/jobs/job_context.h"
#include "platform/dialogs/dialogs.h"
#include "platform/shell/recording_app.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tolvo::helper::transfer::test {

// The shared private folder, whose write() the job tests expect to succeed.
class PrivateDir : public test_support::TempDir {
 public:
  std::filesystem::path write(std::string_view name, std::string_view bytes) const {
    return *test_support::TempDir::write(name, bytes);
  }
};

using ScopedEnv = test_support::ScopedEnv;

inline std::string read_all(const std::filesystem::path& p) {
  auto text = common::read_file(p);
  return text ? *text : std::string("<missing>");
}

// Answers the move question and notes what was asked; optionally cancels the
// job's token while "the dialog is open".
class AnsweringDialogs : public platform::dialogs::Dialogs {
 public:
  explicit AnsweringDialogs(bool answer, common::CancelToken* cancel_while_open = nullptr)
      : answer_(answer), cancel_(cancel_while_open) {}
  std::optional<std::string> pick_file(const std::string&) override { return std::nullopt; }
  bool ask_yes_no(const std::string& title, const std::string& message) override {
    asked.push_back(title + "|" + message);
    if (cancel_ != nullptr) cancel_->cancel();
    return answer_;
  }
  std::vector<std::string> asked;

 private:
  bool answer_;
  common::CancelToken* cancel_;
};

// One job's world: its folder, its temporary folder, its shell, token and
// dialogs, and the job context over them.
struct JobHarness {
  PrivateDir dir;
  ScopedEnv tmpdir{"TMPDIR", (dir.path() / "tmp").string()};
  platform::shell::RecordingApp app;
  common::CancelToken token;
  AnsweringDialogs dialogs{true};
  jobs::JobContext context{app, token, dialogs};

  JobHarness() { std::filesystem::create_directories(dir.path() / "tmp"); }

  [[nodiscard]] std::string result_path() const { return (dir / "result.json").string(); }
  [[nodiscard]] std::filesystem::path log_path() const { return dir / "tmp" / "tolvo_upload_diagnostics.log"; }

  [[nodiscard]] common::Json result_file() const {
    auto parsed = common::parse_json(read_all(result_path()));
    return parsed ? *parsed : common::Json("<unreadable result>");
  }
  [[nodiscard]] std::string result_text() const { return read_all(result_path()); }

  [[nodiscard]] std::vector<common::Json> payloads(std::string_view event) const {
    std::vector<common::Json> out;
    for (const auto& e : app.events()) {
      if (e.event == event) out.push_back(e.payload);
    }
    return out;
  }
  [[nodiscard]] std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : app.events()) out.push_back(e.event);
    return out;
  }
  [[nodiscard]] std::vector<common::Json> log_lines() const {
    std::vector<common::Json> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) {
      auto parsed = common::parse_json(line);
      out.push_back(parsed ? *parsed : common::Json(line));
    }
    return out;
  }
  // Leftovers in the temporary folder other than the log (spool files).
  [[nodiscard]] std::vector<std::string> temp_leftovers() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "tmp")) {
      if (entry.path().filename() != "tolvo_upload_diagnostics.log") out.push_back(entry.path().filename());
    }
    return out;
  }
  // Names in a folder, for checks that no partial file stayed behind.
  static std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace tolvo::helper::transfer::test
