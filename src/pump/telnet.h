// Telnet refusal.
#pragma once

#include <cstdint>

/// Answers every option request in a received block with a refusal on
/// netsock; the block is left unchanged. The refusals are queued and sent at
/// once as far as the socket takes them; the rest waits for telnetflush.
void answertelnet(const unsigned char* block, std::int32_t len);

/// Bytes of refusals still queued.
std::int32_t telnetqueued();

/// True when the queue has room for the refusals of a whole received block.
bool telnetroom();

/// Sends what is queued, in order, as far as the socket takes it: over TCP
/// as one stream, over UDP one send (one datagram) per refusal. True when
/// the queue is empty after it; false when the socket would wait (the rest
/// stays queued). A send that fails otherwise drops the queue, as the
/// refusals of a failing connection are lost.
bool telnetflush();
