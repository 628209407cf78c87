// Fuzz target for the resource-bundle reader. The first byte chooses the form: odd, the rest is
// the file as it lies on disk (cipher text); even, the rest is the decrypted bundle, encrypted
// here with the run's key so the reader decrypts it and hands it to the resource system. The
// certificates of the registered bundle are then listed, as start-up does.
#include <sys/mman.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shell/config/ResourceBundles.h"

namespace {

const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kIv[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                         0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

std::vector<uint8_t> encrypt(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out(size + 32);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0;
    int last = 0;
    const bool ok = context != nullptr &&
                    EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, kKey, kIv) == 1 &&
                    EVP_EncryptUpdate(context, out.data(), &written, data, static_cast<int>(size)) == 1 &&
                    EVP_EncryptFinal_ex(context, out.data() + written, &last) == 1;
    EVP_CIPHER_CTX_free(context);
    out.resize(ok ? static_cast<size_t>(written + last) : 0);
    return out;
}

int memoryFile() {
    static const int fd = [] {
        const vyx::foundation::ByteString key(kKey, kKey + sizeof(kKey));
        const vyx::foundation::ByteString iv(kIv, kIv + sizeof(kIv));
        return vyx::apps::setResourceBundleKey(key, iv) ? memfd_create("resource_bundle_fuzz", 0) : -1;
    }();
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) {
        return 0;
    }
    const int fd = memoryFile();
    const std::vector<uint8_t> file =
        (data[0] & 1) != 0 ? std::vector<uint8_t>(data + 1, data + size) : encrypt(data + 1, size - 1);
    if (fd < 0 || ftruncate(fd, 0) != 0 ||
        pwrite(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size())) {
        return 0;
    }
    if (vyx::apps::registerEncryptedResource({"/proc/self/fd/" + std::to_string(fd), ""})) {
        (void)vyx::apps::loadResourceCertificates();
        vyx::apps::unregisterEncryptedResources();
    }
    return 0;
}
