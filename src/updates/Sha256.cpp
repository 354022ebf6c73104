#include "updates/Sha256.h"

#include <QCryptographicHash>
#include <openssl/evp.h>

namespace qv {

struct Sha256::Context {
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> evp{EVP_MD_CTX_new()};
    // Used when the crypto library cannot set up a digest; the result is the same.
    std::unique_ptr<QCryptographicHash> portable;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    if (!context_->evp || EVP_DigestInit_ex(context_->evp.get(), EVP_sha256(), nullptr) != 1) {
        context_->evp.reset();
        context_->portable = std::make_unique<QCryptographicHash>(QCryptographicHash::Sha256);
    }
}

Sha256::~Sha256() = default;

void Sha256::addData(QByteArrayView data) {
    if (context_->portable) {
        context_->portable->addData(data);
    } else if (context_->evp && !data.isEmpty() &&
               EVP_DigestUpdate(context_->evp.get(), data.data(), size_t(data.size())) != 1) {
        // A failed update must not pass for a digest: the result is empty from here on.
        context_->evp.reset();
    }
}

QByteArray Sha256::hexResult() {
    if (context_->portable)
        return context_->portable->result().toHex();
    if (!context_->evp)
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->evp.get(), digest, &length) != 1)
        return {};
    context_->evp.reset();
    return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
}

} // namespace qv
