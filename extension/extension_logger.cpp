#include "extension/extension_logger.h"

#include <string>

#include "common/text.h"
#include "extension/app_group_paths.h"
#include "platform/fileprovider/date.h"
#include "platform/fileprovider/file_handle.h"
#include "platform/fileprovider/file_manager.h"

namespace tolvo::extension {
namespace {

namespace fp = platform::fileprovider;

// One line, appended in one write after a seek to the end. The handle appends
// at the end of the file even when the plug-in appends at the same moment from
// its own process, where a seek alone could land the line on one of theirs. A
// link, FIFO or device at the log's path loses the line: the extension never
// writes through a link to another file nor waits for a reader.
void append_line(const std::string& message, const std::string& category) {
  const std::filesystem::path url = AppGroupPaths::pluginLogURL();
  (void)fp::FileManager::createDirectory(url.parent_path(), true);

  std::string line = TolvoExtensionLogger::iso8601Formatter().string(fp::currentDate());
  line += " [fileprovider][extension:";
  line += category;
  line += "] ";
  for (char c : message) {
    if (c == '\n') {
      line += "\\n";
    } else {
      line += c;
    }
  }
  line += '\n';
  line = common::utf8_lossy(line);

  auto file = fp::NSFileHandle::forAppendingAtPath(url);
  if (file && file->seekToEndOfFile()) (void)file->write(line);
}

}  // namespace

fp::DispatchQueue& TolvoExtensionLogger::queue() {
  static auto* q = new std::shared_ptr<fp::DispatchQueue>(
      fp::DispatchQueue::serial("com.tolvo.fileprovider.extension.logger"));
  return **q;
}

const fp::OSLog& TolvoExtensionLogger::unified() {
  static const auto* log = new fp::OSLog("com.drovane.tolvo.fileprovider.extension", "runtime");
  return *log;
}

const fp::NSISO8601DateFormatter& TolvoExtensionLogger::iso8601Formatter() {
  static const auto* formatter = new fp::NSISO8601DateFormatter(
      fp::NSISO8601DateFormatWithInternetDateTime | fp::NSISO8601DateFormatWithFractionalSeconds);
  return *formatter;
}

void TolvoExtensionLogger::log(std::string_view message, std::string_view category) {
  std::string entry(category);
  entry += ": ";
  entry += message;
  unified().log(fp::OSLogType::standard, entry);
  queue().async([text = std::string(message), cat = std::string(category)] { append_line(text, cat); });
}

}  // namespace tolvo::extension
