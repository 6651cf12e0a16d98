// The Ulko runtime contract: GET /api/ulko/runtime-config (service token) answers where the data,
// the speech model, the vault and its inbox lie:
//   {"schema_version": 1, "data_dir", "model_dir", "vault_path", "inbox_path", "product_name"}
// data_dir is QEL_DATA_DIR (else a folder below the system's temporary folder), model_dir is
// data_dir/models, the vault is data_dir/vault with the inbox "Inbox"; the vault and the inbox are
// created at start so that a recording can be placed at once.
//
// Switches (ORVEL_STANDIN_SCENARIO)
//   ulko-config-status=N   the contract request answers HTTP N with {"detail": "ulko_unavailable"}
//   ulko-config=FILE       the contract is the JSON object in FILE, merged over the default one
import { mkdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export function register(api) {
  const { env, route, scenario, numberSwitch, send, log } = api;
  const dataDir = env.QEL_DATA_DIR || join(tmpdir(), `orvel-standin-${process.pid}`);
  const vault = join(dataDir, 'vault');
  const contract = {
    schema_version: 1,
    data_dir: dataDir,
    model_dir: join(dataDir, 'models'),
    vault_path: vault,
    inbox_path: join(vault, 'Inbox'),
    product_name: 'Orvel',
  };
  const override = scenario.get('ulko-config');
  if (override) {
    try {
      Object.assign(contract, JSON.parse(readFileSync(override, 'utf8')));
    } catch (error) {
      log(`ulko-config unreadable: ${error.message}`);
    }
  }
  try {
    mkdirSync(contract.inbox_path, { recursive: true });
  } catch (error) {
    log(`ulko inbox not created: ${error.message}`);
  }
  const status = numberSwitch(scenario, 'ulko-config-status');
  api.state.ulko = { contract };

  route('GET', '/api/ulko/runtime-config', (req, res) => {
    if (status && status !== 200) {
      send(req, res, status, { detail: 'ulko_unavailable' });
      return;
    }
    send(req, res, 200, contract);
  });
}
