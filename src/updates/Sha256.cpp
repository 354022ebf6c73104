#include "updates/Sha256.h"

#include <QCryptographicHash>
#include <dlfcn.h>
#include <mutex>

namespace qv {

namespace {

// The crypto library is opened on the first digest, not at launch: it is large, and most
// runs of the application never verify a download.
struct Crypto {
    using NewContext = void* (*)();
    using FreeContext = void (*)(void*);
    using Sha256Method = const void* (*)();
    using Init = int (*)(void*, const void*, void*);
    using Update = int (*)(void*, const void*, size_t);
    using Final = int (*)(void*, unsigned char*, unsigned int*);

    NewContext newContext = nullptr;
    FreeContext freeContext = nullptr;
    Sha256Method sha256 = nullptr;
    Init init = nullptr;
    Update update = nullptr;
    Final final = nullptr;

    bool usable() const { return newContext && freeContext && sha256 && init && update && final; }

    static const Crypto& shared() {
        static const Crypto crypto = load();
        return crypto;
    }

private:
    static Crypto load() {
        Crypto c;
        void* library = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return c;
        // Kept open for the life of the process: contexts may outlive any one caller.
        c.newContext = reinterpret_cast<NewContext>(::dlsym(library, "EVP_MD_CTX_new"));
        c.freeContext = reinterpret_cast<FreeContext>(::dlsym(library, "EVP_MD_CTX_free"));
        c.sha256 = reinterpret_cast<Sha256Method>(::dlsym(library, "EVP_sha256"));
        c.init = reinterpret_cast<Init>(::dlsym(library, "EVP_DigestInit_ex"));
        c.update = reinterpret_cast<Update>(::dlsym(library, "EVP_DigestUpdate"));
        c.final = reinterpret_cast<Final>(::dlsym(library, "EVP_DigestFinal_ex"));
        return c;
    }
};

} // namespace

struct Sha256::Context {
    struct Free {
        void operator()(void* context) const { Crypto::shared().freeContext(context); }
    };
    std::unique_ptr<void, Free> evp;
    // Without the crypto library the portable code gives the same digest, only slower.
    std::unique_ptr<QCryptographicHash> portable;
    bool failed = false;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    const Crypto& crypto = Crypto::shared();
    if (crypto.usable()) {
        context_->evp.reset(crypto.newContext());
        if (context_->evp && crypto.init(context_->evp.get(), crypto.sha256(), nullptr) == 1)
            return;
        context_->evp.reset();
    }
    context_->portable = std::make_unique<QCryptographicHash>(QCryptographicHash::Sha256);
}

Sha256::~Sha256() = default;

void Sha256::addData(QByteArrayView data) {
    if (context_->failed || data.isEmpty())
        return;
    if (context_->portable) {
        context_->portable->addData(data);
        return;
    }
    // A failed update must not pass for a digest: the result is empty from here on.
    if (Crypto::shared().update(context_->evp.get(), data.data(), size_t(data.size())) != 1)
        context_->failed = true;
}

QByteArray Sha256::hexResult() {
    if (context_->failed)
        return {};
    if (context_->portable)
        return context_->portable->result().toHex();
    unsigned char digest[64];
    unsigned int length = 0;
    if (Crypto::shared().final(context_->evp.get(), digest, &length) != 1 || length != 32) {
        context_->failed = true;
        return {};
    }
    context_->failed = true; // finished: no more data
    return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
}

} // namespace qv
