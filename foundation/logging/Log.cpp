/*
 * Defines the global logger pointer and reduces a function signature to the qualified name that
 * log records carry: a forward scan finds where the parameters begin, then a backward scan finds
 * where the return type ends.
 */
#include "foundation/logging/Log.h"

namespace vyx {

// While this is null, logMessage and the VYX_LOG macros do nothing.
ILogger* gLogger = nullptr;

namespace detail {

std::string qualifiedFunctionName(const char* prettyFunction) {
    if (prettyFunction == nullptr) {
        return std::string();
    }
    std::string_view text(prettyFunction);
    // Cut the parameter list: the first '(' at template depth 0 that is not part of "operator()".
    int depth = 0;
    size_t end = text.size();
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>' && depth > 0) {
            --depth;
        } else if (c == '(' && depth == 0) {
            if (i >= 8 && text.substr(i - 8, 8) == "operator" && i + 1 < text.size() && text[i + 1] == ')') {
                // Steps over the ')' so that in "A::operator()(int)" the second '(' ends the name.
                ++i;
                continue;
            }
            if (text.substr(0, i).ends_with("{lambda") ||
                text.substr(0, i).ends_with("(anonymous namespace")) {
                continue;
            }
            end = i;
            break;
        }
    }
    std::string_view head = text.substr(0, end);
    // Drop the return type: the last space at template depth 0.
    depth = 0;
    size_t start = 0;
    for (size_t i = head.size(); i-- > 0;) {
        const char c = head[i];
        // Read from the right, '>' opens a template list, so the space in "A<B, C>::f" is not
        // taken for the return type's end.
        if (c == '>') {
            ++depth;
        } else if (c == '<' && depth > 0) {
            --depth;
        } else if (c == ' ' && depth == 0) {
            // Keeps "A::operator bool" whole.
            if (i >= 8 && head.substr(0, i).ends_with("operator")) {
                continue;
            }
            start = i + 1;
            break;
        }
    }
    return std::string(head.substr(start));
}

} // namespace detail
} // namespace vyx
