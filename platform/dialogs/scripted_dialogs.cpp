/*
 * Replays dialog answers from a script that the constructor reads whole. Both kinds of request
 * draw from one sequence through next(), so the order of calls decides which line each one gets. A
 * line of the wrong kind is still used up and counts as a cancel or a No.
 */
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dialogs/dialogs.h"

namespace tolvo::platform::dialogs {
namespace {

class ScriptedDialogs final : public Dialogs {
 public:
  explicit ScriptedDialogs(std::string path) : path_(std::move(path)) {
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) answers_.push_back(line);
  }

  std::optional<std::string> pick_file(const std::string& title) override {
    const std::string a = next("pick-file\t" + title);
    // "pick /tmp/a" gives "/tmp/a"; "pick-cancel" has no space after "pick" and gives nothing.
    if (a.starts_with("pick ")) return a.substr(5);
    return std::nullopt;
  }

  bool ask_yes_no(const std::string& title, const std::string& message) override {
    return next("yes-no\t" + title + "\t" + message) == "yes";
  }

 private:
  std::string next(const std::string& question) {
    std::lock_guard lock(mu_);
    std::ofstream(path_ + ".log", std::ios::app) << question << '\n';
    // Once the lines run out, the empty answer means cancelled or No.
    if (pos_ >= answers_.size()) return {};
    return answers_[pos_++];
  }

  std::string path_;
  std::vector<std::string> answers_;
  std::size_t pos_ = 0;
  std::mutex mu_;
};

}  // namespace

std::unique_ptr<Dialogs> make_scripted_dialogs(const std::string& script_path) {
  return std::make_unique<ScriptedDialogs>(script_path);
}

}  // namespace tolvo::platform::dialogs
