// The exempt-agent set of a pellum-node process and its file
// "exempt_agents.json" when the node is signalled while the set changes.
//
//   PELLUM_NODE_BIN=build/pellum-node node exempt.mjs
//
// Several runs of one node (the same key and log directory): the operator
// adds exempt agents through the API, many at once; in the middle of it the
// set is listed and the node gets SIGTERM at once. It exits 0, and the file
// then holds every id the list showed, those of the earlier runs included,
// and the next run starts with them. Exits non-zero on the first failure;
// bounded in time.
import { mkdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { randomBytes } from 'node:crypto'
import { Node, fakeRpc, scratch, port, main, bound, check } from './lib.mjs'

bound(60_000)
const RUNS = 4
const IN_FLIGHT = 16

main(async () => {
  const rpc = await fakeRpc()
  const dir = scratch('exempt')
  // The node makes its log directory with the first envelope log it writes.
  mkdirSync(join(dir, 'logs'))
  const file = join(dir, 'logs', 'exempt_agents.json')
  let kept = []
  for (let run = 0; run < RUNS; run++) {
    const n = await new Node(`exempt${run}`, { dir, p2pPort: port(), apiPort: port(), rpc }).ready()
    const api = `http://127.0.0.1:${n.apiPort}/admin/exempt`
    const list = async () => (await (await fetch(api)).json()).exempt_agents
    check((await list()).length === kept.length, `run ${run}: the set of the runs before was loaded`)
    // Adds by the dozen at once until the node has gone.
    const adding = Array.from({ length: IN_FLIGHT }, async () => {
      while (n.exited === null) {
        await fetch(api, {
          method: 'POST', headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ agent_id: randomBytes(32).toString('hex') })
        }).catch(() => {})
      }
    })
    await new Promise(r => setTimeout(r, 300 + run * 50))
    const shown = await list()
    const exit = await n.stop('SIGTERM')
    await Promise.all(adding)
    check(exit.code === 0, `run ${run}: exit 0 after SIGTERM: ${JSON.stringify(exit)}`)
    const onDisk = new Set(JSON.parse(readFileSync(file, 'utf8')))
    const lost = shown.filter(id => !onDisk.has(id))
    console.log(`run ${run}: ${shown.length} ids listed, ${onDisk.size} in the file after SIGTERM, ${lost.length} listed but not in the file`)
    check(lost.length === 0, `run ${run}: ${lost.length} of the ${shown.length} ids listed are not in the file`)
    kept = [...onDisk]
  }
  console.log('ok exempt')
})
