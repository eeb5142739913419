/*
 * Pairs a copied name with shared text.
 */
#include "database/TBlobItem.h"

namespace qel {

// Later changes to `*itemData` show through `data`.
TBlobItem::TBlobItem(const std::string& itemName, const boost::shared_ptr<std::string>& itemData)
    : name(itemName), data(itemData) {}

}  // namespace qel
