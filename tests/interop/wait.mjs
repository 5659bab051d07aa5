// Waiting with a bound and checks that throw, for every script that drives
// peers: the node scripts (node/lib.mjs) and the gossipsub ones
// (gossipsub/ours.mjs). Kept apart from both, which each end their own
// processes.
export function check (cond, what) { if (!cond) throw new Error(`check failed: ${what}`) }

// Polls `fn` until it gives something truthy, which it returns; throws after `ms`.
export async function until (what, fn, ms = 20_000) {
  const end = Date.now() + ms
  for (;;) {
    const v = await fn()
    if (v) return v
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise(r => setTimeout(r, 25))
  }
}
