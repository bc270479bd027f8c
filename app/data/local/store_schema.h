#pragma once

#include "data/local/chat_message.h"
#include "data/local/chat_session.h"
#include "data/local/crypto_records.h"
#include "data/local/inbound_ciphertext.h"
#include "data/local/link_preview_cache.h"
#include "data/local/record_schema.h"

namespace ostrel {

const CollectionSchema<ChatSession> &chatSessionSchema();
const CollectionSchema<ChatMessage> &chatMessageSchema();
const CollectionSchema<LinkPreviewCache> &linkPreviewCacheSchema();
const CollectionSchema<DeviceIdentity> &deviceIdentitySchema();
const CollectionSchema<AccountIdentity> &accountIdentitySchema();
const CollectionSchema<PeerDevice> &peerDeviceSchema();
const CollectionSchema<OlmSession> &olmSessionSchema();
const CollectionSchema<InboundCiphertext> &inboundCiphertextSchema();

// Creates the eight collections with their indexes, in schema order.
void createStoreSchema(SqliteDb &db);

} // namespace ostrel
