#include "token_db.h"

#include <openssl/crypto.h>

#include "pg_token_db.h"
#include "sqlite_token_db.h"

namespace xelprov {

IssuedToken::~IssuedToken() { OPENSSL_cleanse(secret.data(), secret.size()); }

std::unique_ptr<TokenDb> OpenTokenDb(const std::string& where, std::string* error) {
  if (where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0) {
    auto db = std::make_unique<PgTokenDb>();
    if (!db->Open(where, error)) return nullptr;
    return db;
  }
  auto db = std::make_unique<SqliteTokenDb>();
  if (!db->Open(where, error)) return nullptr;
  return db;
}

}  // namespace xelprov
