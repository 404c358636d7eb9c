// A virtual list: rows of one height, only those in view (and a few around them) in the page,
// so that 100,000 songs scroll as smoothly as 100. Tab reaches one row; the arrow keys, Page Up
// and Down, Home and End move between them and keep the focused row in the page.

const OVERSCAN = 8;

export class VirtualList {
  /**
   * `container` scrolls; `rowHeight` in CSS pixels; `render(item, index, element)` fills a row
   * element; `activate(item, index)` runs on click or Enter.
   */
  constructor(container, { rowHeight, render, activate, label }) {
    this.container = container;
    this.rowHeight = rowHeight;
    this.render = render;
    this.activate = activate;
    this.items = [];
    this.rows = new Map(); // index -> element
    this.focusIndex = -1;
    container.setAttribute('role', 'list');
    if (label) container.setAttribute('aria-label', label);
    this.spacer = document.createElement('div');
    this.spacer.className = 'vlist-spacer';
    container.replaceChildren(this.spacer);
    this.scheduled = false;
    container.addEventListener('scroll', () => this.schedule(), { passive: true });
    new ResizeObserver(() => this.schedule()).observe(container);
    container.addEventListener('keydown', (e) => this.onKey(e));
  }

  setItems(items) {
    this.items = items;
    this.spacer.style.height = `${items.length * this.rowHeight}px`;
    for (const row of this.rows.values()) row.remove();
    this.rows.clear();
    this.container.scrollTop = 0;
    this.focusIndex = -1;
    this.update();
  }

  /** Draws again every row in view (after a change to what rows show). */
  refresh() {
    for (const [index, row] of this.rows) this.render(this.items[index], index, row);
  }

  schedule() {
    if (this.scheduled) return;
    this.scheduled = true;
    requestAnimationFrame(() => {
      this.scheduled = false;
      this.update();
    });
  }

  update() {
    const top = this.container.scrollTop;
    const height = this.container.clientHeight || 600;
    const first = Math.max(0, Math.floor(top / this.rowHeight) - OVERSCAN);
    const last = Math.min(this.items.length - 1,
      Math.ceil((top + height) / this.rowHeight) + OVERSCAN);
    for (const [index, row] of this.rows) {
      if ((index < first || index > last) && index !== this.focusIndex) {
        row.remove();
        this.rows.delete(index);
      }
    }
    for (let i = first; i <= last; i++) {
      if (this.rows.has(i)) continue;
      const row = document.createElement('div');
      row.className = 'row';
      row.setAttribute('role', 'listitem');
      row.style.transform = `translateY(${i * this.rowHeight}px)`;
      row.dataset.index = String(i);
      row.addEventListener('click', (e) => {
        if (e.target.closest('button') && e.target.closest('button') !== row) return;
        this.activate(this.items[i], i, e);
      });
      row.addEventListener('focus', () => {
        this.focusIndex = i;
        for (const [index, other] of this.rows) other.tabIndex = index === i ? 0 : -1;
      });
      this.render(this.items[i], i, row);
      this.container.appendChild(row);
      this.rows.set(i, row);
    }
    // One row takes part in Tab (the focused one, else the first in view): Tab moves past the
    // list in one step, and the arrow keys move inside it.
    const stop = this.rows.has(this.focusIndex) ? this.focusIndex
      : Math.min(this.items.length - 1, Math.max(first, Math.floor(top / this.rowHeight)));
    for (const [index, row] of this.rows) row.tabIndex = index === stop ? 0 : -1;
  }

  focusRow(index) {
    if (index < 0 || index >= this.items.length) return;
    const top = index * this.rowHeight;
    if (top < this.container.scrollTop) this.container.scrollTop = top;
    else if (top + this.rowHeight > this.container.scrollTop + this.container.clientHeight) {
      this.container.scrollTop = top + this.rowHeight - this.container.clientHeight;
    }
    this.focusIndex = index;
    this.update();
    this.rows.get(index)?.focus();
  }

  onKey(e) {
    const row = e.target.closest('.row');
    if (!row) return;
    const index = Number(row.dataset.index);
    const page = Math.max(1, Math.floor(this.container.clientHeight / this.rowHeight) - 1);
    const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page };
    if (e.key in moves) {
      e.preventDefault();
      this.focusRow(Math.max(0, Math.min(this.items.length - 1, index + moves[e.key])));
    } else if (e.key === 'Home' || e.key === 'End') {
      e.preventDefault();
      this.focusRow(e.key === 'Home' ? 0 : this.items.length - 1);
    } else if ((e.key === 'Enter' || e.key === ' ') && e.target === row) {
      e.preventDefault();
      this.activate(this.items[index], index, e);
    }
  }
}
