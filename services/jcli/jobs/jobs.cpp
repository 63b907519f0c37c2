// The jobs that have their own code; the registry (jcli_job.cpp) gives the
// others a stand-in.  One line a job.
#include <map>

#include "jcli_job.h"
#include "jobs/credstuff/credstuff_job.h"
#include "jobs/datasync/datasync_job.h"
#include "jobs/pii/pii_job.h"
#include "jobs/register/register_job.h"
#include "jobs/reqexp/reqexp_job.h"
#include "jobs/reqstrip/reqstrip_job.h"

namespace jorvane::jcli {

JobConstructor job_constructor(std::string_view name) {
  static const std::map<std::string_view, JobConstructor> table = {
      {"register", [](const CmdLine& c, bool d) { return register_job::RegisterJob::create(c, d); }},
      {"datasync", [](const CmdLine& c, bool d) { return datasync::DataSyncJob::create(c, d); }},
      {"reqexp", reqexp::new_job},
      {"pii", pii::new_job},
      {"reqstrip", reqstrip::new_job},
      {"credstuff", credstuff::new_job},
  };
  auto it = table.find(name);
  return it == table.end() ? JobConstructor() : it->second;
}

}  // namespace jorvane::jcli
