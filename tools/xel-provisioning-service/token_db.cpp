/*
 * Supplies what both database kinds share: the token secret is wiped when an IssuedToken is
 * destroyed, UpdateTokenFor has a default that checks the relying party first, and OpenTokenDb
 * picks PostgreSQL or SQLite from the prefix of `where`.
 */
#include "token_db.h"

#include <openssl/crypto.h>

#include "pg_token_db.h"
#include "sqlite_token_db.h"

namespace xelprov {

IssuedToken::~IssuedToken() { OPENSSL_cleanse(secret.data(), secret.size()); }

bool TokenDb::UpdateTokenFor(const std::string& keyHash, std::string* party, const std::string& id,
                             const std::function<bool(IssuedToken*)>& change, bool* found,
                             std::string* error) {
  *found = false;
  *party = RelyingPartyByKeyHash(keyHash);
  // An unknown key hash returns false before UpdateToken runs, so `*found` stays false and the
  // token is not read.
  return !party->empty() && UpdateToken(id, change, found, error);
}

std::unique_ptr<TokenDb> OpenTokenDb(const std::string& where, std::string* error) {
  // rfind with position 0 only matches at the start, so this is a prefix test; anything else, such
  // as a plain path, is opened as a SQLite file.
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
