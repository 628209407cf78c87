/*
 * Defines the interface through which code logs messages, and keeps a list of listeners that can
 * be told of them; nothing here links the two, so an implementation has to call notifyListeners()
 * itself for listeners to hear a message.
 */
#pragma once

#include <string>

#include "foundation/util/ListenerList.h"

namespace vyx {

class ILogger {
public:
    // Lower numbers are more severe, so a comparison against a severity limit has to treat smaller
    // values as more important.
    enum Severity : int32_t {
        Fatal = 0,
        Error = 1,
        Warn = 2,
        Info = 3,
        Debug = 4,
        Verbose = 5,
    };

    using ListenerFn = void(Severity, const char*, const std::string&);

    virtual ~ILogger() = default;
    virtual void setLevel(int level) = 0;
    virtual void setLocalTime(bool localTime) = 0;
    virtual void flush() = 0;
    virtual void reopen() = 0;
    virtual void log(Severity severity, const char* function, const std::string& message) = 0;

    int32_t addListener(foundation::ListenerList<ListenerFn>::Listener listener) {
        return mListeners.addListener(std::move(listener));
    }
    bool removeListener(int32_t id) { return mListeners.removeListener(id); }
    void notifyListeners(Severity severity, const char* function, const std::string& message) const {
        mListeners.notifyListeners(severity, function, message);
    }

private:
    foundation::ListenerList<ListenerFn> mListeners;
};

// The process-wide logger; null before the shell creates it and after it is destroyed.
extern ILogger* gLogger;

} // namespace vyx
