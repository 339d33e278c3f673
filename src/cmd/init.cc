/*
 * Creates the hub's store in --dir by opening it with create set, then reports and closes it; an
 * empty --dir fails before anything is touched.
 */
#include <iostream>
#include <memory>

#include "cmd/catalogue.h"
#include "cmd/commands.h"
#include "hub/store/store.h"

namespace vantorel::cmd {
namespace {}  // namespace

Status Init(const Flags& flags, Cancel&) {
  if (flags.dir.empty()) return Error(kDirRequired);
  ASSIGN_OR_RETURN(std::unique_ptr<hub::store::Store> store,
                   hub::store::Store::Open(flags.dir, /*create=*/true));
  std::cout << kInitialized << "\n" << std::flush;
  store->Close();
  return Status();
}

}  // namespace vantorel::cmd
