-- Pandoc filter for BLIPTUNE.TXT, read on an 80-column DOS screen: headings get a rule below
-- them, and tables too wide for the screen get columns whose cells wrap. Code is left as it is:
-- a line too long for the screen is refused after pandoc.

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

local function widest_line(text)
  local widest = 0
  for line in text:gmatch('[^\n]*') do
    widest = math.max(widest, #line)
  end
  return widest
end

local function rendered_width(tbl)
  return widest_line(pandoc.write(pandoc.Pandoc({tbl}), 'plain',
                                  pandoc.WriterOptions({columns = page})))
end

-- A table too wide for the screen gets columns as wide as their longest cell where the screen
-- allows, the widest sharing what is left in proportion to their longest cells, and cells that
-- wrap at word boundaries (code spans included, which pandoc would otherwise keep on one line).
-- Pandoc adds its own padding to the widths it is given, so the table is laid out and measured
-- until it fits.
function Table(tbl)
  tbl = pandoc.walk_block(tbl, {Code = function(code) return words(code.text) end})
  if rendered_width(tbl) <= page then
    return tbl
  end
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

  local remaining = page - 2 - (count - 1) -- pandoc's indent of 2, a blank between columns
  local width, open = {}, count
  local settled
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
    width[i] = width[i] or math.max(1, math.floor(remaining * natural[i] / wide))
  end

  local function lay_out()
    for i = 1, count do
      tbl.colspecs[i] = {tbl.colspecs[i][1], (width[i] + 0.5) / page}
    end
  end
  lay_out()
  for _ = 1, page do
    if rendered_width(tbl) <= page then
      break
    end
    local widest = 1
    for i = 2, count do
      if width[i] > width[widest] then
        widest = i
      end
    end
    if width[widest] <= 1 then
      break -- the check after pandoc names the line that does not fit
    end
    width[widest] = width[widest] - 1
    lay_out()
  end
  return tbl
end
