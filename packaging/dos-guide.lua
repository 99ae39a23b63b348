-- Pandoc filter for BLIPTUNE.TXT, read on an 80-column DOS screen: headings get a rule below
-- them, tables too wide for the screen get columns whose cells wrap, and code lines too long
-- for it are folded.

local page = 79 -- a full 80th column makes the DOS console wrap before the line end

local function words(text)
  local out = {}
  for word in text:gmatch('%S+') do
    if #out > 0 then
      table.insert(out, pandoc.Space())
    end
    table.insert(out, pandoc.Str(word))
  end
  return out
end

function Header(header)
  local text = pandoc.utils.stringify(header.content)
  local rule = string.rep(header.level <= 1 and '=' or '-', #text)
  return pandoc.Para({pandoc.Str(text), pandoc.LineBreak(), pandoc.Str(rule)})
end

function CodeBlock(block)
  local limit = page - 4 -- pandoc indents code by 4
  local lines = {}
  for line in (block.text .. '\n'):gmatch('(.-)\n') do
    while #line > limit do
      local cut = line:sub(1, limit + 1):match('^.*()%s')
      if not cut or cut < 2 then
        cut = limit + 1
      end
      table.insert(lines, (line:sub(1, cut - 1):gsub('%s+$', '')))
      line = '  ' .. (line:sub(cut):gsub('^%s+', ''))
    end
    table.insert(lines, line)
  end
  block.text = table.concat(lines, '\n')
  return block
end

-- Columns as wide as their longest cell where the screen allows; the widest share what is
-- left in proportion to their longest cells, and their cells wrap at word boundaries (code spans included, which pandoc would
-- otherwise keep on one line).
function Table(tbl)
  local count = #tbl.colspecs
  local natural = {}
  for i = 1, count do
    natural[i] = 1
  end
  local function measure(rows)
    for _, row in ipairs(rows) do
      for i, cell in ipairs(row.cells) do
        natural[i] = math.max(natural[i], #pandoc.utils.stringify(cell.contents))
      end
    end
  end
  measure(tbl.head.rows)
  for _, body in ipairs(tbl.bodies) do
    measure(body.body)
  end
  -- As pandoc lays out a table that fits: an indent of 2, and each column 2 wider than its
  -- longest cell and 1 apart.
  local total = 2 + count - 1
  for i = 1, count do
    total = total + natural[i] + 2
  end
  if total <= page then
    return nil
  end

  -- What pandoc adds to the widths we give (gaps, indent, rounding) stays within 4 columns.
  local remaining = page - 4 - (count - 1)
  local width, open = {}, count
  local settled = true
  repeat
    settled = true
    local share = remaining / open
    for i = 1, count do
      if not width[i] and natural[i] <= share then
        width[i] = natural[i]
        remaining = remaining - natural[i]
        open = open - 1
        settled = false
      end
    end
  until settled or open == 0
  local wide = 0
  for i = 1, count do
    wide = wide + (width[i] and 0 or natural[i])
  end
  for i = 1, count do
    width[i] = width[i] or math.floor(remaining * natural[i] / wide)
    tbl.colspecs[i] = {tbl.colspecs[i][1], width[i] / (page - (count - 1))}
  end
  return pandoc.walk_block(tbl, {Code = function(code) return words(code.text) end})
end
