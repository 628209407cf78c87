#include "shell/config/ResourceBundles.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include <QDirIterator>
#include <QFile>
#include <QResource>

#include "foundation/logging/Log.h"
#include "shell/config/BuildValues.h"

namespace vyx::apps {

namespace {

struct BundleEntry {
    std::string fileName;
    std::string mountRoot;
    // Qt reads from these bytes while the bundle is registered: they never move or change.
    std::unique_ptr<foundation::ByteString> bytes;
    bool registered = false;
};

struct BundleTable {
    std::mutex mutex;
    std::vector<BundleEntry> entries;
    foundation::ByteString key = build::bundleKey();
    foundation::ByteString iv = build::bundleIv();
};

BundleTable& bundleTable() {
    static BundleTable table;
    return table;
}

bool readWholeFile(const std::string& path, foundation::ByteString& out) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return false;
    }
    const std::streamoff size = in.tellg();
    if (size <= 0) {
        return false;
    }
    out.resize(static_cast<size_t>(size));
    in.seekg(0);
    return static_cast<bool>(in.read(reinterpret_cast<char*>(out.data()), size));
}

uint64_t bigEndian(const uint8_t* at, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = (value << 8) | at[i];
    }
    return value;
}

// An empty name, "." or ".." or a name with a separator makes a path that names another node (or
// the folder itself): walking such a tree never ends.
bool isUsableNodeName(const uint8_t* utf16, uint64_t units) {
    if (units == 0) {
        return false;
    }
    bool onlyDots = units <= 2;
    for (uint64_t i = 0; i < units; ++i) {
        const uint64_t unit = bigEndian(utf16 + 2 * i, 2);
        if (unit == '/' || unit == '\\' || unit == 0) {
            return false;
        }
        onlyDots = onlyDots && unit == '.';
    }
    return !onlyDots;
}

// The resource system reads a registered bundle without checking any offset in it, so the whole
// layout is checked first: header, every node of the tree reachable from the root, its name and
// its data lie inside the bytes, children come after their parent (no loops) and no node has two
// parents (a shared subtree makes every walk of the tree exponential). Nodes are visited once each,
// so the work is bounded by the bundle's size.
bool isWellFormedResourceData(const foundation::ByteString& bytes) {
    constexpr uint64_t kDirectory = 0x02;
    const uint8_t* data = bytes.data();
    const uint64_t size = bytes.size();
    if (size < 20 || data[0] != 'q' || data[1] != 'r' || data[2] != 'e' || data[3] != 's') {
        return false;
    }
    const uint64_t version = bigEndian(data + 4, 4);
    const uint64_t tree = bigEndian(data + 8, 4);
    const uint64_t payload = bigEndian(data + 12, 4);
    const uint64_t names = bigEndian(data + 16, 4);
    if (version < 1 || version > 3 || (version >= 3 && size < 24) || tree >= size || payload >= size ||
        names >= size) {
        return false;
    }
    const uint64_t nodeSize = version >= 2 ? 22 : 14;
    const uint64_t nodeCount = (size - tree) / nodeSize;
    if (nodeCount == 0) {
        return false;
    }
    std::vector<bool> seen(nodeCount, false);
    std::vector<uint64_t> pending{0};
    seen[0] = true;
    while (!pending.empty()) {
        const uint64_t index = pending.back();
        pending.pop_back();
        const uint8_t* node = data + tree + index * nodeSize;
        const uint64_t nameAt = names + bigEndian(node, 4);
        const uint64_t nameLength = nameAt + 2 <= size ? bigEndian(data + nameAt, 2) : 0;
        if (nameAt + 6 > size || nameAt + 6 + 2 * nameLength > size) {
            return false;
        }
        if (index != 0 && !isUsableNodeName(data + nameAt + 6, nameLength)) {
            return false;
        }
        const uint64_t flags = bigEndian(node + 4, 2);
        if ((flags & kDirectory) != 0) {
            const uint64_t count = bigEndian(node + 6, 4);
            const uint64_t first = bigEndian(node + 10, 4);
            if (first <= index || first + count > nodeCount) {
                return false;
            }
            for (uint64_t child = first; child < first + count; ++child) {
                if (seen[child]) {
                    return false; // a node shared by two folders would be walked once per path
                }
                seen[child] = true;
                pending.push_back(child);
            }
        } else {
            const uint64_t dataAt = payload + bigEndian(node + 10, 4);
            if (dataAt + 4 > size || dataAt + 4 + bigEndian(data + dataAt, 4) > size) {
                return false;
            }
        }
        if (index == 0 && (flags & kDirectory) == 0) {
            return false;
        }
    }
    return true;
}

} // namespace

bool setResourceBundleKey(const foundation::ByteString& key, const foundation::ByteString& iv) {
    if (key.size() != 32 || iv.size() != 16) {
        return false;
    }
    BundleTable& table = bundleTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.key = key;
    table.iv = iv;
    return true;
}

bool registerEncryptedResource(const ResourceBundle& bundle) {
    foundation::ByteString cipherText;
    if (!readWholeFile(bundle.fileName, cipherText)) {
        // A layout may leave a bundle out (the development build makes no assets bundles); only a
        // bundle that is there and unusable is an error.
        std::error_code ignored;
        if (!std::filesystem::exists(bundle.fileName, ignored)) {
            VYX_LOG_INFO("Resource bundle '{}' is not present; nothing is registered from it",
                         bundle.fileName);
            return false;
        }
        VYX_LOG_ERROR("Resource bundle '{}' could not be read; it is not registered", bundle.fileName);
        return false;
    }
    BundleTable& table = bundleTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (table.key.size() != 32 || table.iv.size() != 16) {
        VYX_LOG_ERROR("Resource bundle '{}' not registered: the bundle key is not usable", bundle.fileName);
        return false;
    }
    bool decrypted = false;
    auto plain = std::make_unique<foundation::ByteString>(
        foundation::aes256CbcDecrypt(cipherText, table.key, table.iv, &decrypted));
    if (!decrypted || plain->empty()) {
        VYX_LOG_ERROR("Resource bundle '{}' could not be decrypted; it is not registered", bundle.fileName);
        return false;
    }
    if (!isWellFormedResourceData(*plain) ||
        !QResource::registerResource(plain->data(), QString::fromStdString(bundle.mountRoot))) {
        VYX_LOG_ERROR("Resource bundle '{}' was refused by the resource system; it is not registered",
                      bundle.fileName);
        return false;
    }
    table.entries.push_back(BundleEntry{bundle.fileName, bundle.mountRoot, std::move(plain), true});
    return true;
}

void unregisterEncryptedResources() {
    BundleTable& table = bundleTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (BundleEntry& entry : table.entries) {
        if (entry.registered) {
            QResource::unregisterResource(entry.bytes->data(), QString::fromStdString(entry.mountRoot));
            entry.registered = false;
        }
    }
}

std::vector<std::string> loadResourceCertificates() {
    std::vector<std::string> certificates;
    QDirIterator it(QStringLiteral(":/"), {QStringLiteral("*.cer"), QStringLiteral("*.crt")}, QDir::NoFilter,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (!file.open(QIODevice::ReadOnly)) {
            certificates.emplace_back();
            continue;
        }
        const QByteArray bytes = file.readAll();
        certificates.emplace_back(bytes.constData());
    }
    return certificates;
}

} // namespace vyx::apps
