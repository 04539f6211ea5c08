// The piano roll on a canvas: the display list the engine lays out for a
// sequence (the picture `spkdrv roll` draws with cairo), drawn once, with the
// playhead moved over it.

const kAlign = { start: 'left', middle: 'center', end: 'right' };
const kPlayhead = '#d62d20';

// Draws a display list ({width, height, background, font, items}) on a 2D context.
export function drawDisplayList(g, list) {
  g.save();
  g.fillStyle = list.background;
  g.fillRect(0, 0, list.width, list.height);
  g.textBaseline = 'alphabetic';
  for (const item of list.items) {
    if (item.kind === 'rect') {
      if (!isClear(item.fill)) {
        g.fillStyle = item.fill;
        g.fillRect(item.x, item.y, item.w, item.h);
      }
      if (!isClear(item.stroke)) {
        g.strokeStyle = item.stroke;
        g.lineWidth = item.line_width;
        g.setLineDash([]);
        g.strokeRect(item.x, item.y, item.w, item.h);
      }
    } else if (item.kind === 'line') {
      g.strokeStyle = item.colour;
      g.lineWidth = item.width;
      g.setLineDash(item.dash > 0 ? [item.dash, item.dash] : []);
      g.beginPath();
      g.moveTo(item.x1, item.y1);
      g.lineTo(item.x2, item.y2);
      g.stroke();
    } else if (item.kind === 'text') {
      g.fillStyle = item.colour;
      g.font = `${item.bold ? 'bold ' : ''}${item.size}px "${list.font}", sans-serif`;
      g.textAlign = kAlign[item.anchor] ?? 'left';
      g.fillText(item.text, item.x, item.y);
    }
  }
  g.restore();
}

function isClear(colour) {
  return !colour || (colour.length === 9 && colour.endsWith('00'));
}

export class RollView {
  constructor(canvas) {
    this.canvas = canvas;
    this.list = null;
    this.picture = null;
    this.at = -1;
  }

  // list: a display list with its time axis, or null.
  show(list) {
    this.list = list;
    this.picture = null;
    this.at = -1;
    if (list) {
      this.canvas.width = Math.ceil(list.width);
      this.canvas.height = Math.ceil(list.height);
      this.picture = new OffscreenCanvas(this.canvas.width, this.canvas.height);
      drawDisplayList(this.picture.getContext('2d'), list);
    }
    this.canvas.displayList = list;
    this.playhead(0);
  }

  // The x of a song time on the picture, held to the ends of its time axis.
  x(seconds) {
    const a = this.list.time_axis;
    const t = Math.min(Math.max(seconds, a.from), a.to);
    return a.x0 + ((t - a.from) / (a.to - a.from || 1)) * (a.x1 - a.x0);
  }

  playhead(seconds) {
    const g = this.canvas.getContext('2d');
    if (!this.list) {
      g.clearRect(0, 0, this.canvas.width, this.canvas.height);
      delete this.canvas.dataset.playheadX;
      return;
    }
    const x = Math.round(this.x(seconds)) + 0.5;
    if (x === this.at) return;
    this.at = x;
    g.drawImage(this.picture, 0, 0);
    const { y0, y1 } = this.list.time_axis;
    g.strokeStyle = kPlayhead;
    g.lineWidth = 2;
    g.beginPath();
    g.moveTo(x, y0);
    g.lineTo(x, y1);
    g.stroke();
    this.canvas.dataset.playheadX = String(x);
    this.follow(x);
  }

  // Keeps the playhead in view when the roll is wider than its box.
  follow(x) {
    const box = this.canvas.parentElement;
    if (!box || box.scrollWidth <= box.clientWidth) return;
    if (x < box.scrollLeft + 40 || x > box.scrollLeft + box.clientWidth - 40)
      box.scrollLeft = Math.max(0, x - box.clientWidth / 3);
  }
}
