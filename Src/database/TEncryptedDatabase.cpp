/*
 * Defines an empty constructor and destructor, leaving all database work to TDatabase.
 */
#include "database/TEncryptedDatabase.h"

namespace qel {

TEncryptedDatabase::TEncryptedDatabase() {}

TEncryptedDatabase::~TEncryptedDatabase() {}

}  // namespace qel
