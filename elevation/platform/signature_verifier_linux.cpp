/*
 * Checks a file against a detached CMS signature stored beside it under the same path plus ".sig".
 * The verifier keeps only the CA file and folder; each verify call reads the signature, builds a
 * new certificate store and passes the content through OpenSSL.
 */
#include "elevation/platform/ISignatureVerifier.h"

#include <memory>

// pem.h first: it declares what cms.h uses for its PEM readers.
#include <openssl/pem.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

namespace vyx::services::platform {

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

CMS_ContentInfo* readSignature(const std::string& path) {
    std::unique_ptr<BIO, BioFree> in(BIO_new_file(path.c_str(), "rb"));
    if (!in) {
        return nullptr;
    }
    CMS_ContentInfo* cms = d2i_CMS_bio(in.get(), nullptr);
    // DER is tried first. That attempt has consumed input, so the BIO is rewound before the same
    // bytes are read as PEM. The caller owns the result.
    if (cms == nullptr) {
        ERR_clear_error();
        BIO_reset(in.get());
        cms = PEM_read_bio_CMS(in.get(), nullptr, nullptr, nullptr);
    }
    return cms;
}

class CmsSignatureVerifier : public ISignatureVerifier {
public:
    CmsSignatureVerifier(std::string caFile, std::string caPath)
        : mCaFile(std::move(caFile)), mCaPath(std::move(caPath)) {}

    bool verify(int fd, const std::string& path) override {
        // Hashing has to begin at the first byte, so a descriptor that cannot seek is refused.
        if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) {
            return false;
        }
        std::unique_ptr<CMS_ContentInfo, CmsFree> cms(readSignature(path + ".sig"));
        std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
        // The content is streamed from the descriptor: the file is read once, however large.
        std::unique_ptr<BIO, BioFree> content(BIO_new_fd(fd, BIO_NOCLOSE));
        if (!cms || !store || !content) {
            ERR_clear_error();
            return false;
        }
        bool loaded;
        if (mCaFile.empty() && mCaPath.empty()) {
            loaded = X509_STORE_set_default_paths(store.get()) == 1;
        } else {
            loaded = X509_STORE_load_locations(store.get(), mCaFile.empty() ? nullptr : mCaFile.c_str(),
                                               mCaPath.empty() ? nullptr : mCaPath.c_str()) == 1;
        }
        // Without this, CMS_verify would ask for a certificate meant for S/MIME signing.
        X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
        // CMS_BINARY keeps line ends as they are; translating them would change the digest of a
        // binary file.
        const bool ok =
            loaded && CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) == 1;
        ERR_clear_error();
        // The offset is left at the start for the next reader of the caller's descriptor.
        lseek(fd, 0, SEEK_SET);
        return ok;
    }

private:
    std::string mCaFile;
    std::string mCaPath;
};

} // namespace

std::unique_ptr<ISignatureVerifier> makeSignatureVerifier(const std::string& caFile,
                                                          const std::string& caPath) {
    return std::make_unique<CmsSignatureVerifier>(caFile, caPath);
}

} // namespace vyx::services::platform
