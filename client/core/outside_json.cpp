#include "client/core/outside_json.h"

#include <utility>
#include <vector>

namespace orvel {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json scalarOf(json &value) {
    switch (value.type()) {
    case json::value_t::string:
        return std::move(value.get_ref<std::string &>());
    case json::value_t::boolean:
        return value.get<bool>();
    case json::value_t::number_integer:
        return value.get<json::number_integer_t>();
    case json::value_t::number_unsigned:
        return value.get<json::number_unsigned_t>();
    case json::value_t::number_float:
        return value.get<json::number_float_t>();
    case json::value_t::binary:
        return ordered_json::binary(value.get_binary());
    default:
        return nullptr;
    }
}

// Moves `source` into the ordered type without recursion (outside text may nest as deep as it
// likes) and without the ordered map's search per member (the source's keys are unique).
ordered_json toOrdered(json &&source) {
    ordered_json root;
    std::vector<std::pair<json *, ordered_json *>> pending{{&source, &root}};
    while (!pending.empty()) {
        const auto [from, to] = pending.back();
        pending.pop_back();
        if (from->is_object()) {
            *to = ordered_json::object();
            auto &members = from->get_ref<json::object_t &>();
            // Reserved up front, so the addresses handed out below stay put.
            auto &slots = static_cast<std::vector<std::pair<const std::string, ordered_json>> &>(
                to->get_ref<ordered_json::object_t &>());
            slots.reserve(members.size());
            for (auto &[key, member] : members) {
                slots.emplace_back(key, nullptr);
                pending.emplace_back(&member, &slots.back().second);
            }
        } else if (from->is_array()) {
            *to = ordered_json::array();
            auto &items = from->get_ref<json::array_t &>();
            auto &slots = to->get_ref<ordered_json::array_t &>();
            slots.reserve(items.size());
            for (auto &item : items) {
                slots.emplace_back(nullptr);
                pending.emplace_back(&item, &slots.back());
            }
        } else {
            *to = scalarOf(*from);
        }
    }
    return root;
}

} // namespace

ordered_json parseOutsideJson(const char *begin, const char *end) {
    return toOrdered(json::parse(begin, end));
}

} // namespace orvel
