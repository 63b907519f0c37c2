// The jobs that have their own code; the registry (jcli_job.cpp) gives the
// others a stand-in.  One line a job.
#include <map>

#include "apid_job.h"
#include "jcli_job.h"
#include "jobs/apispec/apispec_job.h"
#include "jobs/datasync/datasync_job.h"
#include "jobs/envexp/envexp_job.h"
#include "jobs/ipfeed/ipfeed_job.h"
#include "jobs/iplist/iplist_job.h"
#include "jobs/metricsexp/metricsexp_job.h"
#include "jobs/victoriametric/victoriametric_job.h"
#include "jobs/blkexp/blkexp_job.h"
#include "jobs/botexp/botexp_job.h"
#include "jobs/cntexp/cntexp_job.h"
#include "jobs/credstuff/credstuff_job.h"
#include "jobs/datasync/datasync_job.h"
#include "jobs/pii/pii_job.h"
#include "jobs/register/register_job.h"
#include "jobs/reqexp/reqexp_job.h"
#include "jobs/reqstrip/reqstrip_job.h"

namespace jorvane::jcli {

// Maps a job name from the command line or the registry to the function that builds that job, and
// gives an empty constructor for a name that has no entry here.
JobConstructor job_constructor(std::string_view name) {
  // Built once, on the first call, and only read afterwards. The keys are views, so each must
  // refer to text that lives as long as the process, as string literals do. The lambdas are there
  // because a create such as IpListJob::create has a third parameter with a default value, which a
  // call through a two-argument constructor type could not supply.
  static const std::map<std::string_view, JobConstructor> table = {
      {"register", [](const CmdLine& c, bool d) { return register_job::RegisterJob::create(c, d); }},
      {"envexp", [](const CmdLine& c, bool d) { return envexp::EnvExpJob::create(c, d); }},
      {"datasync", [](const CmdLine& c, bool d) { return datasync::DataSyncJob::create(c, d); }},
      {"reqexp", reqexp::new_job},
      {apid::kJobName, apid::NewJobConstructor()},
      {"iplist", [](const CmdLine& c, bool d) { return iplist::IpListJob::create(c, d); }},
      {"ipfeed", [](const CmdLine& c, bool d) { return ipfeed::IpFeedJob::create(c, d); }},
      {"metricsexp", [](const CmdLine& c, bool d) { return metricsexp::MetricsExpJob::create(c, d); }},
      {"apispec", [](const CmdLine& c, bool d) { return apispec::ApiSpecJob::create(c, d); }},
      {"victoriametric", [](const CmdLine& c, bool d) { return victoriametric::VictoriaMetricJob::create(c, d); }},
      {"pii", pii::new_job},
      {"reqstrip", reqstrip::new_job},
      {"credstuff", credstuff::new_job},
      {"blkexp", blkexp::new_job},
      {"cntexp", cntexp::new_job},
      {"botexp", botexp::new_job},
  };
  // The match is exact and case-sensitive: "iplist" is found, "IPList" is not. Callers must test
  // the result before calling it.
  auto it = table.find(name);
  return it == table.end() ? JobConstructor() : it->second;
}

}  // namespace jorvane::jcli
