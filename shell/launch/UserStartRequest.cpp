/*
 * Turns a start request into one flat string of bytes and back again. Numbers take four bytes, and
 * texts and lists carry their length or count in front. The encoder and the decoder walk the
 * fields in the same fixed order, with nothing in the bytes to tell one field from the next, so a
 * field added or moved in one must change in the other too. The decoder checks values as it reads
 * and gives up at the first bad one.
 */
#include "shell/launch/UserStartRequest.h"

#include <cstring>

#include "shell/launch/SessionEnvironment.h"

namespace vyx::apps {

namespace {

// Lowest byte first, whatever the machine's own order: 0x01020304 goes out as 04 03 02 01.
void putNumber(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

void putText(std::string& out, const std::string& text) {
    putNumber(out, static_cast<uint32_t>(text.size()));
    out += text;
}

void putTexts(std::string& out, const std::vector<std::string>& texts) {
    putNumber(out, static_cast<uint32_t>(texts.size()));
    for (const std::string& text : texts) {
        putText(out, text);
    }
}

// Walks bytes it does not own, so they must outlive it. Each read is checked against mLeft before
// mData moves, which keeps it inside the buffer. A failed read may already have consumed a length
// or count, so the caller must stop there.
class Reader {
public:
    Reader(const char* data, size_t size) : mData(data), mLeft(size) {}

    bool number(uint32_t& value) {
        if (mLeft < 4) {
            return false;
        }
        value = 0;
        for (int i = 0; i < 4; ++i) {
            // Without the step through unsigned char, a byte such as 0xFF could be sign-extended
            // and set the higher bits as well.
            value |= static_cast<uint32_t>(static_cast<unsigned char>(mData[i])) << (8 * i);
        }
        mData += 4;
        mLeft -= 4;
        return true;
    }

    // cString: the text must hold no zero byte (it becomes a path, an argument or a name).
    bool text(std::string& out, bool cString) {
        uint32_t length = 0;
        // A length of 0 passes and gives an empty text; callers that need content test for it
        // themselves.
        if (!number(length) || length > mLeft) {
            return false;
        }
        out.assign(mData, length);
        mData += length;
        mLeft -= length;
        return !cString || std::memchr(out.data(), '\0', out.size()) == nullptr;
    }

    bool texts(std::vector<std::string>& out) {
        uint32_t count = 0;
        // Every entry takes at least its length: a count beyond what is left is a lie.
        if (!number(count) || count > mLeft / 4) {
            return false;
        }
        // With 40 bytes left, at most 10 entries are allocated here, whatever count was sent.
        out.resize(count);
        for (std::string& entry : out) {
            if (!text(entry, true)) {
                return false;
            }
        }
        return true;
    }

    bool done() const { return mLeft == 0; }
    size_t left() const { return mLeft; }

private:
    const char* mData;
    size_t mLeft;
};

bool isEntryName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

} // namespace

// Checks nothing itself: an empty argv or a bad name is encoded as it stands and refused only when
// decoded.
std::string encodeUserStartRequest(const UserStartRequest& request) {
    std::string out;
    putNumber(out, request.uid);
    putNumber(out, request.gid);
    putNumber(out, static_cast<uint32_t>(request.groups.size()));
    for (uint32_t group : request.groups) {
        putNumber(out, group);
    }
    putText(out, request.workDir);
    putText(out, request.program);
    putTexts(out, request.argv);
    putTexts(out, request.env);
    putText(out, request.display);
    putNumber(out, request.sessionProcess);
    putText(out, request.session);
    putText(out, request.base);
    putTexts(out, request.folderNames);
    putNumber(out, static_cast<uint32_t>(request.files.size()));
    for (const UserStartRequest::File& file : request.files) {
        putText(out, file.name);
        putNumber(out, file.exclusive ? 1u : 0u);
        putText(out, file.bytes);
    }
    return out;
}

bool decodeUserStartRequest(const char* data, size_t size, UserStartRequest& out) {
    // Clears what the caller had in it. After a false return it may be partly filled and must not
    // be used.
    out = UserStartRequest();
    if (data == nullptr || size > kMaxUserStartRequest) {
        return false;
    }
    Reader in(data, size);
    uint32_t groupCount = 0;
    if (!in.number(out.uid) || !in.number(out.gid) || !in.number(groupCount) || groupCount > in.left() / 4) {
        return false;
    }
    out.groups.resize(groupCount);
    for (uint32_t& group : out.groups) {
        if (!in.number(group)) {
            return false;
        }
    }
    uint32_t fileCount = 0;
    // The order of these tests is the order of the fields in the bytes. A file takes at least 12
    // bytes (name length, exclusive flag, content length), so 36 bytes left allow no more than 3
    // files. The process number must fit a signed 32-bit process id.
    if (!in.text(out.workDir, true) || !in.text(out.program, true) || out.program.empty() ||
        !in.texts(out.argv) || out.argv.empty() || !in.texts(out.env) || !in.text(out.display, true) ||
        (!out.display.empty() && !isLocalDisplay(out.display)) || !in.number(out.sessionProcess) ||
        out.sessionProcess > 0x7FFFFFFFu || !in.text(out.session, true) ||
        (!out.session.empty() && !isSessionName(out.session)) || !in.text(out.base, true) ||
        !in.texts(out.folderNames) || !in.number(fileCount) || fileCount > in.left() / 12) {
        return false;
    }
    for (const std::string& name : out.folderNames) {
        if (!isEntryName(name)) {
            return false;
        }
    }
    out.files.resize(fileCount);
    for (UserStartRequest::File& file : out.files) {
        uint32_t exclusive = 0;
        // File content may hold zero bytes, so it alone is read without the zero-byte test.
        if (!in.text(file.name, true) || !isEntryName(file.name) || !in.number(exclusive) || exclusive > 1 ||
            !in.text(file.bytes, false)) {
            return false;
        }
        file.exclusive = exclusive == 1;
    }
    // Files and folders need a folder to start from.
    if ((!out.folderNames.empty() || !out.files.empty()) && out.base.empty()) {
        return false;
    }
    return in.done();
}

} // namespace vyx::apps
