/*
 * Takes a request line through parsing, a daemon call and the answer line. Parsing happens on the
 * caller's thread, the rest on a global queue, so answers may come in another order than their
 * requests and are matched by id. Enumerations and anchors are answered before run returns; the
 * other daemon calls answer from callbacks. pending_ counts the requests queued but not yet
 * answered, and each answer to a queued request is followed by answered().
 */
#include "extension/host/host_session.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "extension/host/answers.h"
#include "extension/daemon/item_description.h"
#include "platform/fileprovider/dispatch_queue.h"

namespace tolvo::extension::host {
namespace {

namespace fp = platform::fileprovider;
using daemon::ItemPtr;

common::Json items_json(const std::vector<ItemPtr>& items) {
  common::Json out = common::Json::array();
  for (const auto& item : items) out.push_back(item_json(*item));
  return out;
}

}  // namespace

void HostSession::handle(std::string_view line) {
  auto request = parse_request(line);
  if (!request) {
    // Answered on the spot and never counted, so there is no matching call of answered().
    out_.write(bad_request_line(request.error().id, request.error().description));
    return;
  }
  // Counted before queuing; counted inside the task, a request still waiting in the queue would
  // not show in pending_.
  ++pending_;
  // The task holds a bare pointer to the session, which therefore has to outlive its pending
  // requests.
  fp::DispatchQueue::global(fp::DispatchQoS::standard).async([this, r = std::move(*request)] {
    // An exception that left run would leave the caller without an answer and pending_ too high.
    try {
      run(r);
    } catch (const std::exception& e) {
      out_.write(bad_request_line(r.id, std::string("the host could not run the request: ") + e.what()));
      answered();
    }
  });
}

// The count drops before the wake, so whoever is woken already sees the new value.
void HostSession::answered() {
  --pending_;
  daemon::FileProviderDaemon::wake();
}

// The request lives only as long as its queued task, while callbacks may run after this method has
// returned; they copy the id and identifier instead of referring to r.
void HostSession::run(const Request& r) {
  // Answers of the asynchronous calls: the line, then the request is done.
  auto answer_item = [this, id = r.id](fp::NSResult<ItemPtr> item) {
    out_.write(item ? result_line(id, item_json(**item)) : error_line(id, item.error()));
    answered();
  };
  auto progress_of = [this](std::string identifier) {
    return [this, identifier = std::move(identifier)](std::int64_t done, std::int64_t total) {
      out_.write(progress_line(identifier, done, total));
    };
  };

  switch (r.call) {
    case Call::kItem:
      daemon_.item(r.identifier, answer_item);
      return;
    case Call::kEnumerateItems: {
      auto items = daemon_.enumerate_items(r.identifier);
      out_.write(items ? result_line(r.id, items_json(*items)) : error_line(r.id, items.error()));
      answered();
      return;
    }
    case Call::kCurrentAnchor: {
      const auto anchor = daemon_.current_sync_anchor(r.identifier);
      // Two layers to tell apart: the outer one holds the daemon's error, the inner one is empty
      // when the call worked but there is no anchor.
      if (!anchor) {
        out_.write(error_line(r.id, anchor.error()));
      } else {
        out_.write(*anchor ? result_line(r.id, anchor_text(**anchor))
                           : bad_request_line(r.id, "the enumerator gave no sync anchor"));
      }
      answered();
      return;
    }
    case Call::kEnumerateChanges: {
      auto changes = daemon_.enumerate_changes(r.identifier, r.anchor);
      if (changes) {
        common::Json deleted = common::Json::array();
        for (const auto& id : changes->deleted) deleted.push_back(id);
        out_.write(result_line(r.id, common::Json{{"anchor", anchor_text(changes->anchor)},
                                                  {"deleted", deleted},
                                                  {"updated", items_json(changes->updated)}}));
      } else {
        out_.write(error_line(r.id, changes.error()));
      }
      answered();
      return;
    }
    case Call::kFetch:
      daemon_.fetch_contents(r.identifier, progress_of(r.identifier),
                             [this, id = r.id](fp::NSResult<daemon::FetchedContents> fetched) {
                               out_.write(fetched ? result_line(id, common::Json{{"item", item_json(*fetched->item)},
                                                                                 {"path", fetched->url.string()}})
                                                  : error_line(id, fetched.error()));
                               answered();
                             });
      return;
    case Call::kCreate: {
      // A file is made from a file: the extension would take a folder given
      // as contents for a folder to make, and answer one the caller did not
      // ask for.
      std::error_code ec;
      // With the error code overload, a path that is missing or cannot be examined counts as no
      // folder instead of throwing, and the request goes on to create_item.
      if (!r.folder && r.contents && std::filesystem::is_directory(*r.contents, ec)) {
        out_.write(bad_request_line(r.id, "\"contents\" is a folder; a folder is made with \"folder\": true"));
        answered();
        return;
      }
      // The new item has no identifier yet: its progress goes under its parent's.
      daemon_.create_item(daemon::describe_new_item(*r.parent, *r.filename, r.folder), r.contents,
                          progress_of(*r.parent), answer_item);
      return;
    }
    case Call::kModify: {
      // Each field present in the request sets its own flag, so a new filename together with a new
      // parent goes out as one modification that both renames and moves.
      fp::NSFileProviderItemFields changed;
      if (r.contents) changed = changed | fp::NSFileProviderItemContents;
      if (r.filename) changed = changed | fp::NSFileProviderItemFilename;
      if (r.parent) changed = changed | fp::NSFileProviderItemParentItemIdentifier;
      daemon_.modify_item(daemon::describe_existing_item(r.identifier, r.parent, r.filename), changed, r.contents,
                          progress_of(r.identifier), answer_item);
      return;
    }
    case Call::kRemove:
      daemon_.delete_item(r.identifier, [this, id = r.id](fp::NSResult<void> deleted) {
        // A deletion has nothing to return, so success for id 3 reads
        // {"id":3,"ok":true,"result":null}.
        out_.write(deleted ? result_line(id, nullptr) : error_line(id, deleted.error()));
        answered();
      });
      return;
  }
}

}  // namespace tolvo::extension::host
