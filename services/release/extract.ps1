param(
    [string]$Archive,
    [string]$Destination,
    [string]$ExpectedVersion
)
Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

# Unpacks one update package of Wendrake into a new folder and checks it against its own
# package-manifest.json and the release version. Windows PowerShell 5.1 runs it for the release
# manager, which reads only the exit code (0: every check passed) and the unpacked files. Every
# error is terminating; the texts below reach only the standard error of a process without a window.
#
# Paths are always given with -LiteralPath or to .NET, never to a wildcard parameter, and names
# are compared ordinally: PowerShell's -eq ignores case and culture-sensitive calls bend some names.

try {
    Add-Type -AssemblyName System.IO.Compression
    Add-Type -AssemblyName System.IO.Compression.FileSystem

    $destinationPath = [IO.Path]::GetFullPath($Destination).TrimEnd('\')
    $root = $destinationPath + '\'
    $names = [Collections.Generic.HashSet[string]]::new([StringComparer]::OrdinalIgnoreCase)

    $zip = [IO.Compression.ZipFile]::OpenRead([IO.Path]::GetFullPath($Archive))
    try {
        $entries = @($zip.Entries)
        if ($entries.Count -gt 256) { throw 'entries' }
        if (Test-Path -LiteralPath $destinationPath) { throw 'existing destination' }

        # Every entry is checked before anything is written.
        $reserved = '^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(\.[\s\S]*)?\z'
        [long]$total = 0
        $plan = [Collections.Generic.List[object]]::new()
        foreach ($entry in $entries) {
            $name = $entry.FullName.Replace('\', '/')
            # ExternalAttributes needs .NET 4.7.2; without it StrictMode fails the script here
            # rather than letting a symbolic link through unchecked.
            $unixType = ($entry.ExternalAttributes -shr 16) -band 0xF000
            $badEntry = ($name.Length -eq 0) -or $name.StartsWith('/', 'Ordinal') -or
                ($name.IndexOf([char]':') -ge 0) -or ($name.IndexOf([char]0) -ge 0) -or ($unixType -eq 0xA000)
            if ($badEntry) { throw 'unsafe entry' }

            $relative = $name.TrimEnd('/')
            $badName = $false
            foreach ($part in $relative.Split([char]'/')) {
                if (($part.Length -eq 0) -or ($part -ceq '.') -or ($part -ceq '..') -or
                    $part.EndsWith('.', 'Ordinal') -or
                    $part.EndsWith(' ', 'Ordinal') -or
                    [Text.RegularExpressions.Regex]::IsMatch($part, $reserved, 'IgnoreCase, CultureInvariant')) {
                    $badName = $true
                }
            }
            if ($badName) { throw 'unsafe name' }

            $target = [IO.Path]::GetFullPath([IO.Path]::Combine($destinationPath, $name.Replace('/', '\')))
            if (-not $target.StartsWith($root, 'OrdinalIgnoreCase') -or -not $names.Add($relative)) {
                throw 'duplicate or outside entry'
            }

            $length = [long]$entry.Length
            $total += $length
            if (($length -gt 157286400) -or ($total -gt 314572800)) { throw 'expanded size' }
            $plan.Add([pscustomobject]@{
                Entry = $entry
                Target = $target
                IsFolder = $name.EndsWith('/', 'Ordinal')
            })
        }

        [void][IO.Directory]::CreateDirectory($destinationPath)
        foreach ($item in $plan) {
            if ($item.IsFolder) {
                [void][IO.Directory]::CreateDirectory($item.Target)
            } else {
                [void][IO.Directory]::CreateDirectory([IO.Path]::GetDirectoryName($item.Target))
                [IO.Compression.ZipFileExtensions]::ExtractToFile($item.Entry, $item.Target, $false)
            }
        }
    } finally {
        $zip.Dispose()
    }

    $manifestPath = [IO.Path]::Combine($destinationPath, 'package-manifest.json')
    $manifestFile = [IO.FileInfo]::new($manifestPath)
    if (-not $manifestFile.Exists -or ($manifestFile.Length -gt 262144)) { throw 'manifest' }
    $strictUtf8 = [Text.UTF8Encoding]::new($false, $true)
    $manifest = ConvertFrom-Json -InputObject $strictUtf8.GetString([IO.File]::ReadAllBytes($manifestPath))

    $product = $manifest.product
    $architecture = $manifest.architecture
    $version = $manifest.version
    $productOk = ($product -is [string]) -and [string]::Equals($product, '言屿 Windows', 'OrdinalIgnoreCase')
    $architectureOk = ($architecture -is [string]) -and [string]::Equals($architecture, 'x64', 'OrdinalIgnoreCase')
    $versionOk = ($version -is [string]) -and ($version -ceq $ExpectedVersion)
    if (-not ($productOk -and $architectureOk -and $versionOk)) { throw 'product' }

    $files = $manifest.files
    $members = @()
    if ($files -is [Management.Automation.PSCustomObject]) { $members = @($files.PSObject.Properties) }
    $unpacked = @(Get-ChildItem -LiteralPath $destinationPath -Recurse -File -Force)
    if (-not ($files -is [Management.Automation.PSCustomObject]) -or ($unpacked.Count -ne $members.Count + 1)) {
        throw 'file count'
    }

    # A file listed twice, once with "/" and once with "\", would count twice and let an unlisted
    # file through the count above; each file may be listed once.
    $listed = [Collections.Generic.HashSet[string]]::new([StringComparer]::OrdinalIgnoreCase)
    foreach ($member in $members) {
        $relative = $member.Name.Replace('\', '/')
        $isManifest = [string]::Equals($relative, 'package-manifest.json', 'OrdinalIgnoreCase')
        if (-not $names.Contains($relative) -or $isManifest -or -not $listed.Add($relative)) { throw 'manifest path' }

        $path = [IO.Path]::GetFullPath([IO.Path]::Combine($destinationPath, $relative.Replace('/', '\')))
        if (-not $path.StartsWith($root, 'OrdinalIgnoreCase')) { throw 'manifest outside' }

        $expected = $member.Value
        $bytes = $expected.bytes
        $sha256 = $expected.sha256
        $item = Get-Item -LiteralPath $path -Force
        $isLink = ($item.Attributes -band [IO.FileAttributes]::ReparsePoint) -ne 0
        $sizeOk = -not $item.PSIsContainer -and -not $isLink -and (($bytes -is [int]) -or ($bytes -is [long])) -and
            ($item.Length -eq $bytes)
        if (-not $sizeOk) { throw 'file size' }

        # Get-FileHash answers in upper case; the manifest's hash must be lower case to match.
        $actual = (Get-FileHash -LiteralPath $path -Algorithm SHA256).Hash.ToLowerInvariant()
        if (-not (($sha256 -is [string]) -and ($actual -ceq $sha256))) { throw 'file hash' }
    }

    foreach ($program in @('WendrakeSetup.exe', 'Payload\Wendrake.exe', 'Payload\WendrakeIme.dll')) {
        $path = [IO.Path]::Combine($destinationPath, $program)
        $productVersion = $null
        if ([IO.FileInfo]::new($path).Exists) {
            $productVersion = [Diagnostics.FileVersionInfo]::GetVersionInfo($path).ProductVersion
        }
        if (-not ($productVersion -ceq $ExpectedVersion)) { throw 'binary version' }
    }
} catch {
    [Console]::Error.WriteLine($_.ToString())
    exit 1
}
exit 0
