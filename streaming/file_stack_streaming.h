// The streaming storage's file-system layer table. Streaming storage pushes a node made from it
// on top of the process-wide stack when it is initialised (Corvalen::File::PushLayer), passes
// requests for files it does not manage to the stack below, and pops it again at shutdown.
// Its address is the identity that Corvalen::File::GetNativeStack looks for: the native stack
// is everything below the first node made from this table.
//
// The table fills no slot: the streaming front (streaming/front/streaming_layer.h) pushes a node
// made from it and sets that node's own slots. While nothing pushes it the native stack is the
// whole stack.
#pragma once

#include "core/file/layer_stack.h"

inline constinit const Corvalen::File::FileSystemOps FileStack_Streaming{};
