// A plot's rows in bounded memory, however long the page stays open: the
// newest TIER_ROWS rows as they came, older ones thinned tier by tier, each
// thinning keeping of every THIN rows the least and the greatest of each
// column (so that a spike survives) and every gap (a row of nulls, so that
// a silence survives).  A row is [Date, value, ...].
export const TIER_ROWS = 4096;
const THIN = 8;

export function thin(rows) {
  const out = [];
  let run = [];
  const flush = () => {
    if (run.length === 0) return;
    const low = [run[0][0]];
    const high = [run[run.length - 1][0]];
    for (let c = 1; c < run[0].length; c++) {
      let lo = Infinity;
      let hi = -Infinity;
      for (const r of run) {
        lo = Math.min(lo, r[c]);
        hi = Math.max(hi, r[c]);
      }
      low.push(lo);
      high.push(hi);
    }
    out.push(low);
    if (run.length > 1) out.push(high);
    run = [];
  };
  for (let i = 0; i < rows.length; i++) {
    if (rows[i][1] === null) {
      flush();
      out.push(rows[i]);
    } else {
      run.push(rows[i]);
      if (run.length === THIN) flush();
    }
  }
  flush();
  return out;
}

export class Series {
  constructor() {
    this.tiers = [[]];
    this.frames = 0;
  }

  push(row) {
    this.tiers[0].push(row);
    if (row[1] !== null) this.frames++;
    for (let t = 0; this.tiers[t].length > TIER_ROWS; t++) {
      const old = this.tiers[t].splice(0, TIER_ROWS / 2);
      if (!this.tiers[t + 1]) this.tiers[t + 1] = [];
      this.tiers[t + 1].push(...thin(old));
    }
  }

  get length() {
    return this.tiers.reduce((n, t) => n + t.length, 0);
  }

  first() {
    for (let t = this.tiers.length - 1; t >= 0; t--) if (this.tiers[t].length) return this.tiers[t][0];
    return null;
  }

  last() {
    const t = this.tiers[0];
    return t.length ? t[t.length - 1] : null;
  }

  // The rows, oldest first, from `from` (ms) on, with the one before it so
  // that a line enters the plot from its edge.
  rows(from = -Infinity) {
    const out = [];
    for (let t = this.tiers.length - 1; t >= 0; t--) {
      for (const r of this.tiers[t]) {
        if (r[0].getTime() >= from) {
          out.push(r);
        } else {
          out.length = 0;
          out.push(r);
        }
      }
    }
    return out;
  }
}
