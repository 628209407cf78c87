#pragma once

// The data records of one report, built by the manager on its stack for one operation.

#include <cstdint>

namespace Vey::Kelvry {

// The manager's busy state and the kind in result records.
enum class ReportKind : int32_t {
    kIdle = 0,
    kSession = 1,
    kCrash = 2,
    kDesync = 7,
    kServerError = 8,
    kAssert = 9,
    kReportFile = 10,
};

inline constexpr int32_t kMaxStackDepth = 50;

enum class ImageSourceType : int32_t { kDirect3D11 = 11, kDirect3D12 = 12 };

// Graphics handles a screenshot is read back from. The handles are opaque here: this platform has
// no read-back, so a source only decides whether a capture is attempted.
struct ImageSource {
    void* device = nullptr;
    void* second = nullptr;    // device context (11) or swap chain (12)
    void* swapChain = nullptr; // swap chain (11)
    int32_t backBufferIndex = -1;
    ImageSourceType type = ImageSourceType::kDirect3D12;

    static ImageSource ofType(ImageSourceType type) {
        ImageSource source;
        source.type = type;
        return source;
    }
    bool isValid() const {
        if (type == ImageSourceType::kDirect3D11) {
            return device != nullptr && second != nullptr && swapChain != nullptr;
        }
        return device != nullptr && second != nullptr && backBufferIndex != -1;
    }
};

// Pixel layouts of a screenshot.
enum class PixelFormat : int32_t {
    kRgbFirst = 0,    // red, green, blue in bytes 0, 1, 2
    kRgbSecond = 1,   // red, green, blue in bytes 1, 2, 3
    kBgr = 2,         // red, green, blue in bytes 2, 1, 0
    kRgb10Packed = 3, // little-endian word: red bits 20..29, green 10..19, blue 0..9
};

struct ScreenshotImage {
    int32_t width = 0;
    int32_t height = 0;
    int32_t rowPitch = 0;
    int32_t bytesPerPixel = 0;
    PixelFormat format = PixelFormat::kRgbSecond;
    int32_t level = 0;
    const uint8_t* pixels = nullptr;
};

struct BugData {
    virtual ~BugData() = default;

    const char* buildSignature = nullptr;
    const char* titleId = nullptr;
    char sessionId[33] = {};
    ScreenshotImage image;
    const void* attachment = nullptr;
    int32_t attachmentSize = 0;
    int32_t sequence = 0;
    ImageSource default12 = ImageSource::ofType(ImageSourceType::kDirect3D12);
    ImageSource default11 = ImageSource::ofType(ImageSourceType::kDirect3D11);
    ImageSource source = ImageSource::ofType(ImageSourceType::kDirect3D12);
};

// The exception information of a crash is the machine context the fault was caught with
// (a ucontext_t on Linux); it seeds the stack walk.
struct CrashData : BugData {
    const void* exceptionInfo = nullptr;
    int32_t callerValue = 0;
    void* stack[kMaxStackDepth] = {};
    int32_t stackCount = 0;
    void* absoluteStack[kMaxStackDepth] = {};
    int32_t absoluteStackCount = 0;
    const char* contextData = nullptr;
    const char* categoryId = nullptr;
};

enum class AssertSeverity : int32_t { kNone = 0, kFatal = 1, kWarning = 2, kError = 3, kFailure = 4 };

struct AssertData : BugData {
    void* stack[kMaxStackDepth] = {};
    int32_t stackCount = 0;
    void* absoluteStack[kMaxStackDepth] = {};
    int32_t absoluteStackCount = 0;
    const char* categoryId = nullptr;
    const char* condition = nullptr;
    const char* message = nullptr;
    const char* file = nullptr;
    const char* function = nullptr;
    int32_t line = -1;
    AssertSeverity severity = AssertSeverity::kNone;
    const char* contextData = nullptr;
};

struct DesyncData : BugData {
    const char* desyncData = nullptr;
    const char* categoryId = nullptr;
    const char* desyncId = nullptr;
    int32_t group = 0;
};

// -1: the error text is used.
enum class ServerErrorCode : int32_t { kText = -1, kConnectionFailure = 0, kDisconnect = 1 };

struct ServerData : BugData {
    const char* categoryId = nullptr;
    const char* serverName = nullptr;
    const char* serverType = nullptr;
    const char* errorText = nullptr;
    const char* contextData = nullptr;
    int32_t errorCode = -1;
};

enum class SessionType : int32_t { kNone = -1, kBoot = 0, kGame = 1, kServer = 2 };

struct ServerInfo {
    const char* serverType = nullptr;
    const char* serverName = nullptr;
};

struct SessionData : BugData {
    int32_t sessionType = -1;
    ServerInfo serverInfo;
    const char* contextData = nullptr;
};

} // namespace Vey::Kelvry
