#include "base/json.h"

#include <set>
#include <string>
#include <vector>

namespace crv {
namespace {
struct DuplicateKey {
  std::string key;
};
}  // namespace

Result<Json> parse_json(std::string_view text, Duplicates duplicates) {
  std::vector<std::set<std::string>> open_objects;
  Json::parser_callback_t callback = nullptr;
  if (duplicates == Duplicates::Reject) {
    callback = [&open_objects](int /*depth*/, Json::parse_event_t event, Json& parsed) {
      switch (event) {
        case Json::parse_event_t::object_start:
          open_objects.emplace_back();
          break;
        case Json::parse_event_t::object_end:
          if (!open_objects.empty()) open_objects.pop_back();
          break;
        case Json::parse_event_t::key:
          if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
            throw DuplicateKey{parsed.get<std::string>()};
          }
          break;
        default:
          break;
      }
      return true;
    };
  }
  try {
    return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const DuplicateKey& d) {
    return fail("duplicate field `" + d.key + "`");
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace crv
