#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "content_control_service.pb.h"

namespace vyx::apps {

// Which statuses a status stream sends: listed product ids, everything ("*all"), or listed ids and
// every installed game ("*installed").
class ContentFilter {
public:
    enum class Mode : int32_t { Listed = 0, All = 1, ListedAndInstalled = 2 };

    void add(const std::string& id);
    bool matches(const connect::ContentStatus& status) const;
    Mode mode() const { return mMode; }

private:
    std::unordered_set<std::string> mIds;
    Mode mMode = Mode::Listed;
};

} // namespace vyx::apps
