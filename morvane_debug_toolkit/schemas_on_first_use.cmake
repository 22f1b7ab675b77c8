# cmake -DSOURCE=<generated .pb.cc> -DOUTPUT=<copy> -P schemas_on_first_use.cmake
#
# Writes a copy of one file of protoc's C++ output whose schema registers on
# first use (core/schema_registry.h): the static object that registers the
# file at start-up becomes an entry of the section that register_schemas()
# walks, and the generated descriptor assignments go through
# assign_schema_descriptors(). The file-local tables that every generated
# file names alike take the file's name, so that several files compile in one
# unit. Written for protoc 3.21's output: a file that does not have exactly
# one start-up registration and one of each such table fails the build.
file(READ "${SOURCE}" text)

set(runner_pattern
  "PROTOBUF_ATTRIBUTE_INIT_PRIORITY2 static ::_pbi::AddDescriptorsRunner dynamic_init_dummy_[A-Za-z0-9_]+\\(&descriptor_table_([A-Za-z0-9_]+)\\);")
string(REGEX MATCHALL "${runner_pattern}" runners "${text}")
list(LENGTH runners runner_count)
if(NOT runner_count EQUAL 1)
  message(FATAL_ERROR "${SOURCE}: expected one start-up registration of the schema file, found ${runner_count}")
endif()
string(REGEX MATCH "${runner_pattern}" runner "${text}")
set(file_tag "${CMAKE_MATCH_1}")
string(REGEX REPLACE "${runner_pattern}"
  "// Registered with the other schema files on first use (core/schema_registry.h).\n__attribute__((used, section(\"morvane_schema_files\"))) static const ::_pbi::DescriptorTable* const morvane_schema_file_\\1 = &descriptor_table_\\1;"
  text "${text}")

# The file-local tables that every generated file names alike take the file's
# own name, so that several files compile in one unit.
foreach(table schemas file_default_instances)
  string(REGEX MATCHALL " ${table}\\[\\] " definitions "${text}")
  string(REGEX MATCHALL "[^A-Za-z0-9_]${table}[^A-Za-z0-9_[]" uses "${text}")
  list(LENGTH definitions definition_count)
  list(LENGTH uses use_count)
  if(NOT definition_count EQUAL 1 OR NOT use_count EQUAL 1)
    message(FATAL_ERROR "${SOURCE}: expected the table ${table} defined once and used once")
  endif()
  string(REGEX REPLACE "([^A-Za-z0-9_])${table}([^A-Za-z0-9_])" "\\1${table}_${file_tag}\\2" text "${text}")
endforeach()

string(REPLACE "::_pbi::AssignDescriptors(" "::morvane::toolkit::assign_schema_descriptors(" text "${text}")
string(REPLACE "::PROTOBUF_NAMESPACE_ID::internal::AssignDescriptors(" "::morvane::toolkit::assign_schema_descriptors("
  text "${text}")
if(text MATCHES "AssignDescriptors\\(")
  message(FATAL_ERROR "${SOURCE}: a descriptor assignment was left unchanged")
endif()

# The declarations come first, before the generated includes.
string(FIND "${text}" "#include " first_include)
if(first_include EQUAL -1)
  message(FATAL_ERROR "${SOURCE}: no include found")
endif()
string(SUBSTRING "${text}" 0 ${first_include} head)
string(SUBSTRING "${text}" ${first_include} -1 tail)
set(text "${head}#include \"core/schema_registry.h\"\n${tail}")

file(WRITE "${OUTPUT}.tmp" "${text}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
