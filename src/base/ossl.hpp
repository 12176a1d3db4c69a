#pragma once
// Owners for OpenSSL objects, shared by every part that uses OpenSSL (the FIDO client, the PIV
// code, the virtual key): each frees its object with the right function when it goes. Numbers
// that hold secrets use SecretBn, which wipes them first. Header only: its users link OpenSSL.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>

namespace varkel::ossl {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <class T, auto Free>
using Owner = std::unique_ptr<T, Deleter<Free>>;

using Pkey = Owner<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Owner<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Owner<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherCtx = Owner<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Kdf = Owner<EVP_KDF, EVP_KDF_free>;
using KdfCtx = Owner<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using Bn = Owner<BIGNUM, BN_free>;
using SecretBn = Owner<BIGNUM, BN_clear_free>;
using ParamBld = Owner<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Param = Owner<OSSL_PARAM, OSSL_PARAM_free>;
using X509Cert = Owner<X509, X509_free>;
using X509Req = Owner<X509_REQ, X509_REQ_free>;
using X509Name = Owner<X509_NAME, X509_NAME_free>;
using Bio = Owner<BIO, BIO_free_all>;

}  // namespace varkel::ossl
