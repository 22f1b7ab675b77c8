// The base of every API processor: one connection's credentials and the calls
// to its service. Processors are built from the arguments that
// generate_credentials_dict gives for the connector, used for one call or one
// test, and dropped.
#pragma once

namespace morvane::toolkit {

class Processor {
 public:
  virtual ~Processor() = default;

  //! Opens the processor's client where it has one; nothing by default.
  virtual void get_connection() {}
  //! True when the service answered as expected; throws ToolkitError with
  //! what failed otherwise. The base tests nothing and answers false.
  virtual bool test_connection() { return false; }
};

//! The processor of a kind that has none of its own. The manager framework
//! answers a connection test through it with "No manager found for source".
class NoOpProcessor : public Processor {
 public:
  void no_op_call() {}
};

}  // namespace morvane::toolkit
