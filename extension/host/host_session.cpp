#include "extension/host/host_session.h"

#include <memory>

#include "common/text.h"
#include "extension/host/answers.h"
#include "extension/daemon/item_description.h"
#include "platform/fileprovider/dispatch_queue.h"

namespace tolvo::extension::host {
namespace {

namespace fp = platform::fileprovider;
using daemon::ItemPtr;

common::Json items_json(const std::vector<ItemPtr>& items) {
  common::Json out = common::Json::array();
  for (const auto& item : items) out.push_back(itemJson(*item));
  return out;
}

}  // namespace

void HostSession::handle(std::string_view line) {
  if (common::trim_ascii(line).empty()) return;
  auto request = parseRequest(line);
  if (!request) {
    out_.write(badRequestLine(request.error().id, request.error().description));
    return;
  }
  ++pending_;
  fp::DispatchQueue::global(fp::DispatchQoS::standard).async([this, r = std::move(*request)] {
    try {
      run(r);
    } catch (const std::exception& e) {
      out_.write(badRequestLine(r.id, std::string("the host could not run the request: ") + e.what()));
      answered();
    }
  });
}

void HostSession::answered() {
  --pending_;
  daemon::FileProviderDaemon::wake();
}

void HostSession::run(const Request& r) {
  // Answers of the asynchronous calls: the line, then the request is done.
  auto answer_item = [this, id = r.id](fp::NSResult<ItemPtr> item) {
    out_.write(item ? resultLine(id, itemJson(**item)) : errorLine(id, item.error()));
    answered();
  };
  auto progress_of = [this](std::string identifier) {
    return [this, identifier = std::move(identifier)](std::int64_t done, std::int64_t total) {
      out_.write(progressLine(identifier, done, total));
    };
  };

  switch (r.call) {
    case Call::item:
      daemon_.item(r.identifier, answer_item);
      return;
    case Call::enumerateItems: {
      auto items = daemon_.enumerateItems(r.identifier);
      out_.write(items ? resultLine(r.id, items_json(*items)) : errorLine(r.id, items.error()));
      answered();
      return;
    }
    case Call::currentAnchor: {
      const auto anchor = daemon_.currentSyncAnchor(r.identifier);
      out_.write(anchor ? resultLine(r.id, anchorText(*anchor))
                        : badRequestLine(r.id, "the enumerator gave no sync anchor"));
      answered();
      return;
    }
    case Call::enumerateChanges: {
      auto changes = daemon_.enumerateChanges(r.identifier, r.anchor);
      if (changes) {
        common::Json deleted = common::Json::array();
        for (const auto& id : changes->deleted) deleted.push_back(id);
        out_.write(resultLine(r.id, common::Json{{"anchor", anchorText(changes->anchor)},
                                                 {"deleted", deleted},
                                                 {"updated", items_json(changes->updated)}}));
      } else {
        out_.write(errorLine(r.id, changes.error()));
      }
      answered();
      return;
    }
    case Call::fetch:
      daemon_.fetchContents(r.identifier, progress_of(r.identifier),
                            [this, id = r.id](fp::NSResult<daemon::FetchedContents> fetched) {
                              out_.write(fetched ? resultLine(id, common::Json{{"item", itemJson(*fetched->item)},
                                                                               {"path", fetched->url.string()}})
                                                 : errorLine(id, fetched.error()));
                              answered();
                            });
      return;
    case Call::create:
      // The new item has no identifier yet: its progress goes under its parent's.
      daemon_.createItem(daemon::describeNewItem(*r.parent, *r.filename, r.folder), r.contents,
                         progress_of(*r.parent), answer_item);
      return;
    case Call::modify: {
      fp::NSFileProviderItemFields changed;
      if (r.contents) changed = changed | fp::NSFileProviderItemContents;
      if (r.filename) changed = changed | fp::NSFileProviderItemFilename;
      if (r.parent) changed = changed | fp::NSFileProviderItemParentItemIdentifier;
      daemon_.modifyItem(daemon::describeExistingItem(r.identifier, r.parent, r.filename), changed, r.contents,
                         progress_of(r.identifier), answer_item);
      return;
    }
    case Call::remove:
      daemon_.deleteItem(r.identifier, [this, id = r.id](fp::NSResult<void> deleted) {
        out_.write(deleted ? resultLine(id, nullptr) : errorLine(id, deleted.error()));
        answered();
      });
      return;
  }
}

}  // namespace tolvo::extension::host
