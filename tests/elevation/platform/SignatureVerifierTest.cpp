/*
 * Signs a copy of a real program under a throwaway CA and checks which files the verifier accepts.
 * The fixture makes the trusted CA, a signer certified by it and an unrelated CA; the signature
 * lies beside the file under the same name with ".sig" added. The verifier gets both an open
 * descriptor and a path, and the last test separates the two by replacing the file after it was
 * opened.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "elevation/platform/ISignatureVerifier.h"

namespace {

class SignedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vyxsigXXXXXX";
        dir = mkdtemp(pattern);
        // A CA, a signer certified by it, and a second CA that certified nothing here.
        const std::string d = dir;
        // openssl cms leaves the signed content out of its output by default, so game.sig holds
        // just the signature. The -binary option keeps the program's bytes from being converted as
        // text before they are hashed.
        const std::string script =
            "cd '" + d +
            "' && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA "
            ">/dev/null 2>&1 && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj "
            "/CN=Other "
            ">/dev/null 2>&1 && "
            "openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj /CN=Signer "
            ">/dev/null 2>&1 "
            "&& openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out signer.pem "
            "-days 2 "
            ">/dev/null 2>&1 && "
            "cp /bin/true game && "
            "openssl cms -sign -binary -in game -signer signer.pem -inkey signer.key -outform DER -out "
            "game.sig "
            ">/dev/null 2>&1";
        ASSERT_EQ(std::system(script.c_str()), 0);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // A file that cannot be opened gives a descriptor of -1, which is still passed on, so the
    // verifier itself has to refuse it. Only a real descriptor is closed.
    bool verifyWith(const std::string& ca, const std::string& file) {
        auto verifier = vyx::services::platform::makeSignatureVerifier(ca);
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const bool ok = verifier->verify(fd, file);
        if (fd >= 0) {
            close(fd);
        }
        return ok;
    }

    std::string dir;
};

TEST_F(SignedFiles, AcceptsOnlyIntactFilesSignedUnderTheTrustedCa) {
    EXPECT_TRUE(verifyWith(dir + "/ca.pem", dir + "/game"));
    // Same file and same signature, but the signer does not lead back to this CA.
    EXPECT_FALSE(verifyWith(dir + "/other.pem", dir + "/game"));
    // Tampered content.
    std::system(("cp '" + dir + "/game' '" + dir + "/tampered' && cp '" + dir + "/game.sig' '" + dir +
                 "/tampered.sig' && printf x >> '" + dir + "/tampered'")
                    .c_str());
    // The copied signature still belongs to the content before the extra byte was appended.
    EXPECT_FALSE(verifyWith(dir + "/ca.pem", dir + "/tampered"));
    // No signature, a garbage signature, an unreadable file.
    std::system(("cp /bin/true '" + dir + "/unsigned'").c_str());
    EXPECT_FALSE(verifyWith(dir + "/ca.pem", dir + "/unsigned"));
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the check.
    std::ofstream(dir + "/unsigned.sig") << "not a signature";
    EXPECT_FALSE(verifyWith(dir + "/ca.pem", dir + "/unsigned"));
    EXPECT_FALSE(verifyWith(dir + "/ca.pem", dir + "/missing"));
}

TEST_F(SignedFiles, ChecksTheOpenedFileNotWhatThePathNamesLater) {
    const std::string game = dir + "/game";
    const int fd = open(game.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Replace the path after opening: the check still sees the opened (signed) file.
    std::system(("mv '" + game + "' '" + dir + "/moved' && cp /bin/false '" + game + "'").c_str());
    auto verifier = vyx::services::platform::makeSignatureVerifier(dir + "/ca.pem");
    // Renaming keeps the file itself, so the descriptor still reads the signed program, while
    // game.sig remains beside the old path.
    EXPECT_TRUE(verifier->verify(fd, game));
    close(fd);
    // Opening the path again reaches the copy of /bin/false, which does not match game.sig.
    EXPECT_FALSE(verifyWith(dir + "/ca.pem", game));
}

} // namespace
