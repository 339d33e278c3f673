#include <iostream>
#include <memory>

#include "cmd/catalogue.h"
#include "cmd/commands.h"
#include "hub/backup/backup.h"
#include "hub/store/store.h"

namespace vantorel::cmd {

Status Restore(const Flags& flags, Cancel&) {
  if (flags.dir.empty()) return Error(kDirRequired);
  ASSIGN_OR_RETURN(std::unique_ptr<hub::store::Store> store,
                   hub::store::Store::OpenRecovery(flags.dir));
  // The store closes (databases, then the lock) on every way out.
  if (flags.backup.empty()) return Error(kBackupRequired);
  RETURN_IF_ERROR(hub::backup::Restore(*store, flags.backup));
  std::cout << hub::backup::kRestored << "\n" << std::flush;
  store->Close();
  return Status();
}

}  // namespace vantorel::cmd
