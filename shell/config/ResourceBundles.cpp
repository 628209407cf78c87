#include "shell/config/ResourceBundles.h"

#include <fstream>
#include <memory>
#include <mutex>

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
    if (!QResource::registerResource(plain->data(), QString::fromStdString(bundle.mountRoot))) {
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
