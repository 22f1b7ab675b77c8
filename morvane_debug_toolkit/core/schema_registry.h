// The toolkit's schemas register their descriptors on first use. Protocol
// buffers' generated code registers every schema file at start-up, which
// parses each file's descriptor (a third of a worker's start went there);
// here the build edits the generated code (schemas_on_first_use.cmake) so
// that each file only lists its table in a section of its own, and the first
// time any schema's descriptors or reflection are needed every listed file
// is registered at once. Messages are built, parsed and written without it.
//
// Thread: register_schemas() may be called from any thread; the first call
// registers and the others wait for it. The descriptor database it fills is
// not safe to read while it is filled, so code that reaches descriptors
// without a schema message of ours (a well-known type such as Struct on its
// own) calls register_schemas() first.
#pragma once

#include <google/protobuf/generated_message_reflection.h>
#include <google/protobuf/message.h>

namespace morvane::toolkit {

//! Registers every schema file linked into the program, once.
void register_schemas();

//! The generated code's descriptor assignment, after register_schemas().
void assign_schema_descriptors(const google::protobuf::internal::DescriptorTable* table, bool eager = false);
google::protobuf::Metadata assign_schema_descriptors(const google::protobuf::internal::DescriptorTable* (*table)(),
                                                     google::protobuf::internal::once_flag* once,
                                                     const google::protobuf::Metadata& metadata);

}  // namespace morvane::toolkit
