#include "core/schema_registry.h"

#include <mutex>

using google::protobuf::internal::DescriptorTable;

// Each generated schema file puts a pointer to its table in this section;
// the linker marks its bounds. Weak: a program without schema files has an
// empty list.
extern "C" {
extern const DescriptorTable* const __start_morvane_schema_files[] __attribute__((weak));
extern const DescriptorTable* const __stop_morvane_schema_files[] __attribute__((weak));
}

namespace morvane::toolkit {

void register_schemas() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    if (__start_morvane_schema_files == nullptr || __stop_morvane_schema_files == nullptr) return;
    for (const DescriptorTable* const* table = __start_morvane_schema_files; table != __stop_morvane_schema_files;
         ++table) {
      // Registers the file after the files it imports, as at start-up.
      google::protobuf::internal::AddDescriptorsRunner registered_file(*table);
    }
  });
}

void assign_schema_descriptors(const DescriptorTable* table, bool eager) {
  register_schemas();
  google::protobuf::internal::AssignDescriptors(table, eager);
}

google::protobuf::Metadata assign_schema_descriptors(const DescriptorTable* (*table)(),
                                                     google::protobuf::internal::once_flag* once,
                                                     const google::protobuf::Metadata& metadata) {
  register_schemas();
  return google::protobuf::internal::AssignDescriptors(table, once, metadata);
}

}  // namespace morvane::toolkit
